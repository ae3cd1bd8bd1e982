// Owners of the firmware resources that a failing step must give back: a pool
// block, a run of pages, an installed configuration table. Each gives its
// resource back when it goes out of scope, unless release() handed it on (to
// the kernel, or to a caller that owns it from then on). Everything that the
// kernel receives is released before the exit from boot services, so no
// destructor calls a boot service after it.
#pragma once

#include <stdint.h>

#include "pages.h"
#include "uefi_services.h"

class pool_owner {
public:
    pool_owner() = default;
    explicit pool_owner(void* block) : block_(block) {}
    ~pool_owner() { reset(); }
    pool_owner(const pool_owner&) = delete;
    pool_owner& operator=(const pool_owner&) = delete;

    // AllocatePool into this owner, which must be empty. The owner takes the
    // block only when the call succeeds: whatever a failing call leaves in
    // its out argument is no block, and must never reach FreePool.
    EFI_STATUS allocate(EFI_MEMORY_TYPE type, UINTN size) {
        void* block = nullptr;
        EFI_STATUS status = system_table_ptr->BootServices->AllocatePool(type, size, &block);
        if (status == EFI_SUCCESS) {
            block_ = block;
        }
        return status;
    }
    // Takes over a pool block allocated elsewhere (the owner must be empty).
    void adopt(void* block) { block_ = block; }
    void* get() const { return block_; }
    template <typename T>
    T* as() const { return static_cast<T*>(block_); }
    void* release() {
        void* b = block_;
        block_ = nullptr;
        return b;
    }
    // FreePool now.
    void reset() {
        if (block_ != nullptr) {
            system_table_ptr->BootServices->FreePool(block_);
            block_ = nullptr;
        }
    }

private:
    void* block_ = nullptr;
};

class pages_owner {
public:
    pages_owner() = default;
    pages_owner(uint32_t address, uint32_t size) : address_(address), size_(size) {}
    ~pages_owner() { reset(); }
    pages_owner(const pages_owner&) = delete;
    pages_owner& operator=(const pages_owner&) = delete;

    uint32_t address() const { return address_; }
    uint32_t size() const { return size_; }
    // Takes over size bytes of pages at address (after giving back any held).
    void adopt(uint32_t address, uint32_t size) {
        reset();
        address_ = address;
        size_ = size;
    }
    void release() {
        address_ = 0;
        size_ = 0;
    }
    void reset() {
        if (size_ != 0) {
            free_pages_of_size(size_, address_);
        }
        release();
    }

private:
    uint32_t address_ = 0;
    uint32_t size_ = 0;
};

// A configuration table this step installed; going out of scope removes the
// entry again (the memory behind it has its own owner).
class table_owner {
public:
    explicit table_owner(const EFI_GUID& guid) : guid_(guid) {}
    ~table_owner() { reset(); }
    table_owner(const table_owner&) = delete;
    table_owner& operator=(const table_owner&) = delete;

    EFI_STATUS install(void* table) {
        EFI_GUID guid = guid_;
        EFI_STATUS status = system_table_ptr->BootServices->InstallConfigurationTable(&guid, table);
        installed_ = status == EFI_SUCCESS;
        return status;
    }
    bool installed() const { return installed_; }
    void release() { installed_ = false; }
    // After an ExitBootServices call the entry stays: only memory services
    // may be called then.
    void reset() {
        if (installed_ && boot_services_exit_called == 0) {
            EFI_GUID guid = guid_;
            system_table_ptr->BootServices->InstallConfigurationTable(&guid, nullptr);
            installed_ = false;
        }
    }

private:
    EFI_GUID guid_;
    bool installed_ = false;
};
