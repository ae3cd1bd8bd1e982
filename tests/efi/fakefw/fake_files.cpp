/*
 * Serves a UEFI file system and a text-to-device-path converter out of memory, through the same
 * function-pointer tables that firmware hands to a loader. A file call arrives with only its This
 * pointer, so volumes register themselves in a process-wide list and the entry points search it
 * for the owner. From there a root handle leads by name to an entry in the volume's file map, and
 * Read and GetInfo look that entry up again by the handle's name. The converter's entry points
 * have no This at all and go through a single current instance. Misuse goes to the active fake
 * firmware as a violation, while the caller just gets an error or null.
 */
#include "fake_files.h"

#include <algorithm>
#include <cstring>

namespace fakefw {

namespace {

std::vector<fake_volume*>& volumes() {
    static std::vector<fake_volume*> live;
    return live;
}

void violation(const std::string& what) {
    if (fake_firmware* fw = fake_firmware::active()) fw->add_violation(what);
}

// A null text reads as empty. Otherwise the loop runs to the first zero unit with no limit, so the
// text must be terminated.
std::u16string text_of(const CHAR16* text) {
    std::u16string s;
    if (text == nullptr) return s;
    while (*text != 0) s.push_back(*text++);
    return s;
}

// The length covers these four header bytes too and is stored low byte first in 16 bits: 20
// becomes 0x14, 0x00.
void put_node_header(std::vector<uint8_t>& out, uint8_t type, uint8_t subtype, size_t length) {
    out.push_back(type);
    out.push_back(subtype);
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(static_cast<uint8_t>(length >> 8));
}

}  // namespace

std::vector<uint8_t> file_path_node(const std::u16string& text) {
    std::vector<uint8_t> out;
    // Header, text and terminator at two bytes a unit: a three-character name gives 4 + (3 + 1) *
    // 2 = 12.
    size_t length = 4 + (text.size() + 1) * 2;
    put_node_header(out, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, length);
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<uint8_t> end_node() {
    std::vector<uint8_t> out;
    put_node_header(out, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4);
    return out;
}

// --- volume --------------------------------------------------------------------

fake_volume::fake_volume(fake_firmware& fw, uint8_t id) {
    // Hardware vendor node (type 1, subtype 4) with a GUID unique to the id.
    put_node_header(path_, 0x01, 0x04, 20);
    // These 16 bytes and the 4-byte header make up the 20 announced above. Only the last byte
    // differs between volumes, so two volumes with the same id have equal device paths.
    const uint8_t guid[16] = {0x4c, 0x9e, 0x2a, 0x71, 0x0d, 0x5b, 0x3f, 0x46,
                              0xa1, 0x87, 0x5e, 0x33, 0x90, 0x6b, 0xc2, id};
    path_.insert(path_.end(), guid, guid + 16);
    std::vector<uint8_t> end = end_node();
    path_.insert(path_.end(), end.begin(), end.end());

    protocol_.Revision = 0x00010000;
    protocol_.OpenVolume = open_volume;
    volumes().push_back(this);
    handle_ = fw.add_handle();
    fw.install_protocol(handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &protocol_);
    // The firmware gets a raw pointer into path_, so the path has to be complete by now and must
    // not be resized afterwards.
    fw.install_protocol(handle_, DEVICE_PATH_PROTOCOL_GUID, path_.data());
}

fake_volume::~fake_volume() {
    std::vector<fake_volume*>& live = volumes();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

fake_volume::file& fake_volume::add_file(const std::u16string& name, const std::vector<uint8_t>& bytes) {
    file& f = files_[name];
    // Replacing a file also clears its read count, script and forced statuses. The map entry
    // itself stays, so references returned earlier and handles already open on this name see the
    // new content.
    f = file{};
    f.bytes = bytes;
    f.file_size = bytes.size();
    return f;
}

fake_volume::file& fake_volume::add_directory(const std::u16string& name, uint64_t file_size) {
    file& f = add_file(name, {});
    f.directory = true;
    f.file_size = file_size;
    return f;
}

unsigned fake_volume::open_handles() const {
    unsigned n = 0;
    for (const auto& h : handles_) {
        if (!h->closed) ++n;
    }
    return n;
}

fake_volume* fake_volume::volume_of(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self) {
    for (fake_volume* v : volumes()) {
        if (&v->protocol_ == self) return v;
    }
    violation("OpenVolume with an unknown This");
    return nullptr;
}

// Compares addresses only and does not dereference This. Closed handles are still in the list,
// which lets a call after Close be told apart from a pointer that was never handed out.
fake_volume::handle_object* fake_volume::object_of(EFI_FILE_PROTOCOL* self) {
    for (fake_volume* v : volumes()) {
        for (auto& h : v->handles_) {
            if (&h->protocol != self) continue;
            if (h->closed) {
                violation("file protocol call on a closed handle");
                return nullptr;
            }
            return h.get();
        }
    }
    violation("file protocol call with an unknown This");
    return nullptr;
}

fake_volume::handle_object* fake_volume::new_handle(bool is_root, const std::u16string& name) {
    auto h = std::make_unique<handle_object>();
    h->protocol.Revision = 0x00010000;
    h->protocol.Open = open;
    h->protocol.Close = close;
    h->protocol.Read = read;
    h->protocol.GetInfo = get_info;
    h->volume = this;
    h->is_root = is_root;
    h->closed = false;
    h->name = name;
    h->position = 0;
    // Each object is allocated on its own, so the protocol address given to the caller stays valid
    // when the vector grows. Objects remain until the volume is destroyed.
    handles_.push_back(std::move(h));
    return handles_.back().get();
}

EFI_STATUS EFIAPI fake_volume::open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
    fake_volume* v = volume_of(self);
    if (v == nullptr || root == nullptr) return EFI_INVALID_PARAMETER;
    ++v->open_volume_calls_;
    // The call was counted just above, so numbering starts at 1: with open_volume_fail_from = 3,
    // two calls succeed and the third and later ones fail.
    if (v->open_volume_status != EFI_SUCCESS && v->open_volume_calls_ >= v->open_volume_fail_from) {
        return v->open_volume_status;
    }
    *root = &v->new_handle(true, u"")->protocol;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_volume::open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, CHAR16* file_name,
                                    UINT64 open_mode, UINT64 attributes) {
    handle_object* h = object_of(self);
    if (h == nullptr || new_handle == nullptr || file_name == nullptr) return EFI_INVALID_PARAMETER;
    fake_volume* v = h->volume;
    std::u16string name = text_of(file_name);
    // Logged before the checks below, so opens() also lists names that were not found or were
    // refused.
    v->opens_.push_back({name, open_mode, attributes});
    if (!h->is_root) {
        violation("Open on a file handle");
        return EFI_INVALID_PARAMETER;
    }
    auto it = v->files_.find(name);
    if (it == v->files_.end()) return EFI_NOT_FOUND;
    if (it->second.open_status != EFI_SUCCESS) return it->second.open_status;
    *new_handle = &v->new_handle(false, name)->protocol;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_volume::close(EFI_FILE_PROTOCOL* self) {
    handle_object* h = object_of(self);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    h->closed = true;
    ++h->volume->closes_;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_volume::read(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, VOID* buffer) {
    handle_object* h = object_of(self);
    if (h == nullptr || buffer_size == nullptr) return EFI_INVALID_PARAMETER;
    if (h->is_root) {
        violation("Read on a directory");
        return EFI_INVALID_PARAMETER;
    }
    fake_volume* v = h->volume;
    // Cannot throw: a handle only gets a name that was found in files_, and entries are not
    // erased.
    file& f = v->files_.at(h->name);
    if (f.directory) {
        violation("Read on a folder");
        return EFI_INVALID_PARAMETER;
    }
    ++f.reads;
    UINTN asked = *buffer_size;
    uint64_t n = asked;
    EFI_STATUS status = EFI_SUCCESS;
    UINTN overstated = 0;
    if (f.reads <= f.script.size()) {
        // The count was raised above, so the first Read uses script[0]. With max_bytes 100 and
        // overstated 8, a Read of 4096 with 300 bytes left copies 100, advances the position by
        // 100 and reports 108.
        const read_step& step = f.script[f.reads - 1];
        status = step.status;
        overstated = step.overstated;
        n = std::min<uint64_t>(n, step.max_bytes);
    }
    // The position can lie past the end when the file was replaced by a shorter one while open;
    // the test keeps the unsigned subtraction from wrapping.
    uint64_t left = h->position < f.bytes.size() ? f.bytes.size() - h->position : 0;
    n = std::min(n, left);
    if (EFI_ERROR(status)) n = 0;
    if (n != 0) {
        if (buffer == nullptr) return EFI_INVALID_PARAMETER;
        std::memcpy(buffer, f.bytes.data() + h->position, static_cast<size_t>(n));
    }
    h->position += n;
    *buffer_size = static_cast<UINTN>(n) + overstated;
    // Records the bytes really copied, not the overstated count. Reads that end in a scripted
    // error are logged too, with 0 delivered.
    v->reads_.push_back({h->name, asked, static_cast<UINTN>(n), reinterpret_cast<uintptr_t>(buffer)});
    return status;
}

EFI_STATUS EFIAPI fake_volume::get_info(EFI_FILE_PROTOCOL* self, EFI_GUID* information_type, UINTN* buffer_size,
                                        VOID* buffer) {
    handle_object* h = object_of(self);
    if (h == nullptr || information_type == nullptr || buffer_size == nullptr) return EFI_INVALID_PARAMETER;
    fake_volume* v = h->volume;
    // Noted before the type and size checks, so a first call with a buffer that is too small
    // appears here as well.
    v->info_sizes_.push_back(*buffer_size);
    if (!efi_guid_equal(*information_type, EFI_FILE_INFO_GUID)) return EFI_UNSUPPORTED;
    if (h->is_root) return EFI_UNSUPPORTED;
    file& f = v->files_.at(h->name);
    if (f.info_status != EFI_SUCCESS) return f.info_status;
    // The record ends after the name's NUL; the stub's record has room for
    // 256 units of name.
    size_t leaf = h->name.rfind(u'\\');
    std::u16string name = leaf == std::u16string::npos ? h->name : h->name.substr(leaf + 1);
    UINTN need = static_cast<UINTN>(EFI_FILE_INFO_NAME_OFFSET + (name.size() + 1) * 2);
    if (*buffer_size < need) {
        *buffer_size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    EFI_FILE_INFO info{};
    info.Size = need;
    info.FileSize = f.file_size;
    // Rounds up to whole 512-byte units: 1000 becomes 1024, and 0 stays 0.
    info.PhysicalSize = (f.file_size + 511) & ~uint64_t{511};
    info.Attribute = f.directory ? EFI_FILE_DIRECTORY : EFI_FILE_READ_ONLY | EFI_FILE_ARCHIVE;
    // The buffer had to hold the whole record to get this far, and info.Size still states the full
    // size; only the bytes written and the size reported back are short. The copy stops at the
    // name offset even when info_bytes is larger.
    if (f.info_bytes != 0 && f.info_bytes < need) {
        std::memcpy(buffer, &info, std::min<size_t>(f.info_bytes, EFI_FILE_INFO_NAME_OFFSET));
        *buffer_size = f.info_bytes;
        return EFI_SUCCESS;
    }
    std::memcpy(buffer, &info, EFI_FILE_INFO_NAME_OFFSET);
    // The name goes straight into the caller's buffer behind the fixed part; c_str() supplies the
    // terminator counted in the length.
    std::memcpy(static_cast<uint8_t*>(buffer) + EFI_FILE_INFO_NAME_OFFSET, name.c_str(), (name.size() + 1) * 2);
    *buffer_size = need;
    return EFI_SUCCESS;
}

// --- device path from text -------------------------------------------------------

fake_text_to_path* fake_text_to_path::current_ = nullptr;

fake_text_to_path::fake_text_to_path(fake_firmware& fw) : fw_(fw) {
    protocol_.ConvertTextToDeviceNode = convert_node;
    protocol_.ConvertTextToDevicePath = convert_path;
    // The newest converter takes over all conversions. Destroying it leaves none current, even if
    // an older one still exists.
    current_ = this;
    handle_ = fw_.add_handle();
    fw_.install_protocol(handle_, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &protocol_);
}

fake_text_to_path::~fake_text_to_path() {
    if (current_ == this) current_ = nullptr;
}

void fake_text_to_path::add_volume(const std::u16string& prefix, const fake_volume& volume) {
    std::vector<uint8_t> path = volume.device_path();
    // Dropping the 4-byte end node turns the 24-byte path into 20 bytes to which a file node can
    // be appended. The path is a copy, so later conversions do not touch the volume.
    path.resize(path.size() - 4);  // without its end node
    volumes_.emplace_back(prefix, path);
}

void fake_text_to_path::map_text(const std::u16string& text, const std::vector<uint8_t>& path) {
    mapped_[text] = path;
}

void fake_text_to_path::map_text_to_null(const std::u16string& text) { null_texts_.push_back(text); }

// Null texts win over mapped texts, and those over volume prefixes. Mapped bytes are returned
// exactly as given, with no end node added, so a test can supply a malformed path.
std::vector<uint8_t> fake_text_to_path::path_for(const std::u16string& text, bool* null_result) const {
    *null_result = false;
    if (std::find(null_texts_.begin(), null_texts_.end(), text) != null_texts_.end()) {
        *null_result = true;
        return {};
    }
    auto mapped = mapped_.find(text);
    if (mapped != mapped_.end()) return mapped->second;
    std::vector<uint8_t> out;
    std::u16string rest = text;
    for (const auto& [prefix, path] : volumes_) {
        // The first matching prefix in order of registration wins, so a longer prefix must be
        // added before a shorter one that it begins with. For prefix "V:" and text "V:\k" the
        // result is 20 bytes of volume path, a 10-byte file node and the 4-byte end node, 34 in
        // all.
        if (text.compare(0, prefix.size(), prefix) == 0) {
            out = path;
            rest = text.substr(prefix.size());
            break;
        }
    }
    if (!rest.empty()) {
        std::vector<uint8_t> node = file_path_node(rest);
        out.insert(out.end(), node.begin(), node.end());
    }
    std::vector<uint8_t> end = end_node();
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI fake_text_to_path::convert_node(const CHAR16*) {
    violation("ConvertTextToDeviceNode is not part of the fake");
    return nullptr;
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI fake_text_to_path::convert_path(const CHAR16* text) {
    fake_text_to_path* self = current_;
    if (self == nullptr) {
        violation("ConvertTextToDevicePath of a destroyed fake");
        return nullptr;
    }
    std::u16string t = text_of(text);
    self->texts_.push_back(t);
    bool null_result = false;
    std::vector<uint8_t> path = self->path_for(t, &null_result);
    void* block = nullptr;
    // Allocating through the service table puts the block in the firmware's ledger and lets an
    // injected AllocatePool failure take effect; the caller then gets null.
    if (!null_result &&
        self->fw_.boot_services()->AllocatePool(EfiBootServicesData, path.size(), &block) == EFI_SUCCESS) {
        std::memcpy(block, path.data(), path.size());
    }
    // Pushed for null results as well, as 0, so results() stays in step with texts() index by
    // index.
    self->results_.push_back(reinterpret_cast<uintptr_t>(block));
    return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(block);
}

}  // namespace fakefw
