// The fake firmware's consoles: ConOut (also StdErr), which records every
// string, and ConIn, which hands out the keys a test pushed.
#include "fake_firmware_internal.h"

#include <cstdio>
#include <memory>
#include <string>

namespace fakefw {

namespace {
using I = fake_firmware::impl;

// Plays a text console of one 80x25 mode and a keyboard fed by the test. Output strings collect in
// console_, one element per call, and console_text and console_ascii join them for the test;
// reset, clear and cursor calls are logged by the dispatcher but change nothing. Input is a queue,
// keys_, filled by push_key and drained by ReadKeyStroke. The key event carries no signal of its
// own: WaitForEvent and CheckEvent look at whether keys_ is empty.
EFI_STATUS EFIAPI s_text_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN ext) {
    return I::run(svc::TextReset, {u(self), ext}, [](fake_firmware&) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI s_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, CHAR16* text) {
    return I::run(svc::OutputString, {u(self), u(text)}, [=](fake_firmware& f) {
        // Checks the protocol pointer too, so a call through a copied or wrong interface is
        // recorded as a violation as well as refused.
        if (self != &f.con_out_ || text == nullptr) {
            f.add_violation("OutputString with a wrong protocol pointer or no text");
            return EFI_INVALID_PARAMETER;
        }
        f.console_.push_back(read_u16(text));
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, CHAR16* text) {
    return I::run(svc::TestString, {u(self), u(text)}, [](fake_firmware&) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI s_text_query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode, UINTN* cols, UINTN* rows) {
    return I::run(svc::TextQueryMode, {u(self), mode, u(cols), u(rows)}, [=](fake_firmware&) {
        // Mode 0 is the one mode there is, matching the mode count of 1 set in wire_consoles; null
        // outputs get the same refusal as a wrong mode.
        if (mode != 0 || cols == nullptr || rows == nullptr) {
            return EFI_UNSUPPORTED;
        }
        *cols = 80;
        *rows = 25;
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_text_set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode) {
    return I::run(svc::TextSetMode, {u(self), mode},
                  [=](fake_firmware&) { return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN attr) {
    return I::run(svc::SetAttribute, {u(self), attr}, [=](fake_firmware& f) {
        // Seen by the caller at once, because con_out_.Mode points to con_out_mode_.
        f.con_out_mode_.Attribute = static_cast<INT32>(attr);
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self) {
    return I::run(svc::ClearScreen, {u(self)}, [](fake_firmware&) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI s_set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN c, UINTN r) {
    return I::run(svc::SetCursorPosition, {u(self), c, r}, [](fake_firmware&) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI s_enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN v) {
    return I::run(svc::EnableCursor, {u(self), v}, [](fake_firmware&) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI s_input_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, BOOLEAN ext) {
    return I::run(svc::InputReset, {u(self), ext}, [](fake_firmware& f) {
        f.keys_.clear();
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key) {
    return I::run(svc::ReadKeyStroke, {u(self), u(key)}, [=](fake_firmware& f) {
        if (key == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        // Does not block: an empty queue is reported, and the caller is expected to wait on the
        // key event or poll.
        if (f.keys_.empty()) {
            return EFI_NOT_READY;
        }
        *key = f.keys_.front();
        // Oldest key first. The key event stays ready while further keys are queued.
        f.keys_.erase(f.keys_.begin());
        return EFI_SUCCESS;
    });
}

}  // namespace

void fake_firmware::impl::wire_consoles(fake_firmware& f) {
    f.con_out_mode_ = SIMPLE_TEXT_OUTPUT_MODE{1, 0, 0x07, 0, 0, 1};
    f.con_out_.Reset = s_text_reset;
    f.con_out_.OutputString = s_output_string;
    f.con_out_.TestString = s_test_string;
    f.con_out_.QueryMode = s_text_query_mode;
    f.con_out_.SetMode = s_text_set_mode;
    f.con_out_.SetAttribute = s_set_attribute;
    f.con_out_.ClearScreen = s_clear_screen;
    f.con_out_.SetCursorPosition = s_set_cursor_position;
    f.con_out_.EnableCursor = s_enable_cursor;
    f.con_out_.Mode = &f.con_out_mode_;

    // The key event is the firmware's own: the first of the event list.
    auto key_event = std::make_unique<event_record>();
    *key_event = event_record{EVT_NOTIFY_WAIT, TPL_NOTIFY, nullptr, nullptr, false, EFI_GUID{}, false, TimerCancel, 0,
                              false};
    // The raw pointer is taken before the move empties key_event. The record itself stays at its
    // heap address while events_ grows, so it can serve as the event handle.
    f.wait_for_key_ = key_event.get();
    // Must be the first push into events_: events() and open_event_count() skip index 0. The
    // record is built by hand because create_event refuses EVT_NOTIFY_WAIT without a notify
    // function.
    f.events_.push_back(std::move(key_event));
    f.con_in_.Reset = s_input_reset;
    f.con_in_.ReadKeyStroke = s_read_key_stroke;
    f.con_in_.WaitForKey = f.wait_for_key_;
}

// Joins the recorded strings with no separator, so line breaks appear just where the caller
// printed them.
std::u16string fake_firmware::console_text() const {
    std::u16string out;
    for (const std::u16string& s : console_) {
        out += s;
    }
    return out;
}

std::string fake_firmware::console_ascii() const {
    std::string out;
    for (char16_t c : console_text()) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[16];
            snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

void fake_firmware::push_key(UINT16 scan_code, CHAR16 unicode_char) {
    keys_.push_back(EFI_INPUT_KEY{scan_code, unicode_char});
}

}  // namespace fakefw
