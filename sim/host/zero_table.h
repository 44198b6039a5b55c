// A fixed-size table that starts all zero and costs nothing until written.
//
// The machine keeps tables with an entry per page of the 4 GB address space
// (a million entries) of which a test touches a few. Fresh anonymous pages
// read as zero, so the table is mapped, never filled: only the pages that are
// written get memory.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <type_traits>

namespace sim {

template <typename T>
class zero_table {
    static_assert(std::is_trivially_copyable_v<T>, "entries start as zero bytes");

public:
    zero_table() = default;
    explicit zero_table(size_t n) { reset(n); }
    zero_table(const zero_table&) = delete;
    zero_table& operator=(const zero_table&) = delete;
    ~zero_table() { release(); }

    // n zero entries, dropping what was there.
    void reset(size_t n)
    {
        release();
        if (n == 0)
            return;
        void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        size_ = n;
    }

    size_t size() const { return size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

private:
    void release()
    {
        if (data_)
            munmap(data_, size_ * sizeof(T));
        data_ = nullptr;
        size_ = 0;
    }

    T* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace sim
