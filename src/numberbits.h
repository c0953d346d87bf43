// A set of the numbers 0 .. n-1: one bit each, with two summaries of a bit
// per 64-number word (the word has a number in the set; the word is full),
// so that the neighbours of a number and the lowest number not in the set
// are found in a few steps whatever n is. The rule store keeps the numbers
// that have rules, pipes and queues in one; the client table its free slots
// and free firewall ids.
//
// A number at or past n is never in the set: marking it does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class NumberBits {
public:
    // n numbers, none in the set.
    explicit NumberBits(size_t n = 0) { reset(n); }
    void reset(size_t n);
    // Takes every number out of the set; the size stays.
    void clear();
    size_t size() const { return n_; }

    bool has(size_t num) const { return num < n_ && (bits_[num >> 6] >> (num & 63)) & 1; }
    void mark(size_t num, bool on);

    // The lowest number in the set at or above num (size(): none), the
    // highest below num (-1: none).
    long from(size_t num) const;
    long below(size_t num) const;
    // The lowest number not in the set (size(): every number is).
    size_t lowest_clear() const;

private:
    size_t n_ = 0;
    std::vector<uint64_t> bits_;
    std::vector<uint64_t> any_;   // bit w: bits_[w] is not empty
    std::vector<uint64_t> full_;  // bit w: bits_[w] is all ones
};
