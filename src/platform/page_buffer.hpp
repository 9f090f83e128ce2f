// A large buffer taken straight from the system in whole pages, not zero-filled by the
// program and not kept by the allocator once freed; its front can be given back while the
// rest is still in use.
#pragma once

#include <cstddef>

namespace lumorel::platform {

class PageBuffer {
public:
    PageBuffer() = default;
    // Throws std::bad_alloc when the system gives no memory.
    explicit PageBuffer(std::size_t size);
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Gives the memory of bytes [0, offset) back to the system (whole pages of it): those
    // bytes must not be read again.
    void release_before(std::size_t offset);

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t released_ = 0;
};

}  // namespace lumorel::platform
