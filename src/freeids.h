// A set of the numbers 0 .. n-1, each free or taken, that finds the lowest
// free one in a time that does not grow with n: one bit per number, and one
// bit per word of them that says the word is all taken. Used for the client
// table's free slots and its free firewall ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class FreeIds {
public:
    // n numbers, all free.
    void reset(size_t n)
    {
        n_ = n;
        words_.assign((n + 63) / 64, 0);
        full_.assign((words_.size() + 63) / 64, 0);
        // The bits past n count as taken, so that lowest() never finds them.
        for (size_t i = n; i < words_.size() * 64; i++)
            set_bit(i);
    }
    size_t size() const { return n_; }
    bool taken(size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
    void take(size_t i)
    {
        if (i < n_)
            set_bit(i);
    }
    void release(size_t i)
    {
        if (i >= n_)
            return;
        words_[i / 64] &= ~(uint64_t{1} << (i % 64));
        full_[i / 4096] &= ~(uint64_t{1} << (i / 64 % 64));
    }
    // The lowest free number, or size() when every number is taken.
    size_t lowest() const
    {
        for (size_t f = 0; f < full_.size(); f++) {
            uint64_t open = ~full_[f];
            if (f == full_.size() - 1 && words_.size() % 64 != 0)
                open &= (uint64_t{1} << (words_.size() % 64)) - 1;
            if (open == 0)
                continue;
            size_t w = f * 64 + static_cast<size_t>(__builtin_ctzll(open));
            return w * 64 + static_cast<size_t>(__builtin_ctzll(~words_[w]));
        }
        return n_;
    }

private:
    void set_bit(size_t i)
    {
        uint64_t &w = words_[i / 64];
        w |= uint64_t{1} << (i % 64);
        if (w == ~uint64_t{0})
            full_[i / 4096] |= uint64_t{1} << (i / 64 % 64);
    }

    size_t n_ = 0;
    std::vector<uint64_t> words_; // bit set: taken
    std::vector<uint64_t> full_;  // bit w set: words_[w] all taken
};
