/*
 * Maps private anonymous memory for one owner and unmaps it on destruction or move assignment. A
 * move takes pointer, size and release mark together and empties the source, so each mapping is
 * unmapped once.
 */
#include "platform/page_buffer.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace lumorel::platform {

namespace {
// Large pages where the system allows them: a fresh process pays a fault per page touched.
constexpr std::size_t kStep = std::size_t(2) << 20;
}  // namespace

PageBuffer::PageBuffer(std::size_t size) : size_(size) {
    // mmap rejects a zero length, so an empty buffer keeps a null data_, which the other methods
    // test.
    if (size == 0) return;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (size >= kStep) ::madvise(p, size, MADV_HUGEPAGE);
    data_ = static_cast<char*>(p);
}

PageBuffer::~PageBuffer() {
    if (data_) ::munmap(data_, size_);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      released_(std::exchange(other.released_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    // Without this test, self-assignment would unmap the memory it keeps.
    if (this != &other) {
        if (data_) ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        released_ = std::exchange(other.released_, 0);
    }
    return *this;
}

void PageBuffer::release_before(std::size_t offset) {
    if (!data_) return;
    // Rounding down spares bytes from offset on: 5 MiB gives 4 MiB, and anything under 2 MiB gives
    // 0.
    const std::size_t end = std::min(offset, size_) / kStep * kStep;
    if (end <= released_) return;
    ::madvise(data_ + released_, end - released_, MADV_DONTNEED);
    released_ = end;
}

}  // namespace lumorel::platform
