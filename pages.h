// Large scratch arrays straight from the system's pages.
//
// The tokenizer's arrays (raw token lengths and ids, the word tables that
// grow by doubling) are large, short-lived and allocated between the
// longer-lived lists of a call's tokens. From the process heap, the pages
// they leave behind stay with the process as holes that later, larger
// arrays do not fit, so a call's resident memory grows past what it holds
// at any one time. Mapped pages go back to the system when the array is
// freed. The price is a page fault for every page on every call, so the
// arrays of the coding loop, which the heap hands out again from call to
// call, stay on the heap; so do small arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define TESSIK_HAVE_MMAP 1
#endif

namespace tessik {

template <class T>
struct PageAllocator {
    using value_type = T;
    // Below this an array stays on the heap: mapping costs a system call.
    static constexpr size_t MAPPED_BYTES = 64 * 1024;

    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
#ifdef TESSIK_HAVE_MMAP
        if (n * sizeof(T) >= MAPPED_BYTES) {
            void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            return static_cast<T*>(p);
        }
#endif
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept {
#ifdef TESSIK_HAVE_MMAP
        if (n * sizeof(T) >= MAPPED_BYTES) {
            munmap(p, n * sizeof(T));
            return;
        }
#endif
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const PageAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using PagedVector = std::vector<T, PageAllocator<T>>;

}  // namespace tessik
