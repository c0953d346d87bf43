// The set of numbers with its word summaries.
#include "numberbits.h"

#include <algorithm>

void NumberBits::reset(size_t n)
{
    n_ = n;
    // Both divisions round up: n = 65 gives two words and one summary word, and n = 0 leaves all
    // three vectors empty.
    bits_.assign((n + 63) / 64, 0);
    any_.assign((bits_.size() + 63) / 64, 0);
    full_.assign(any_.size(), 0);
}

void NumberBits::clear()
{
    std::fill(bits_.begin(), bits_.end(), 0);
    std::fill(any_.begin(), any_.end(), 0);
    std::fill(full_.begin(), full_.end(), 0);
}

void NumberBits::mark(size_t num, bool on)
{
    if (num >= n_)
        return;
    const size_t wi = num >> 6;
    const uint64_t bit = uint64_t{1} << (num & 63);
    uint64_t &w = bits_[wi];
    w = on ? w | bit : w & ~bit;
    const uint64_t sbit = uint64_t{1} << (wi & 63);
    // Both summary bits are worked out again from the whole updated word, so marking a number
    // twice changes nothing and the searches can rely on them.
    any_[wi >> 6] = w ? any_[wi >> 6] | sbit : any_[wi >> 6] & ~sbit;
    full_[wi >> 6] = w == ~uint64_t{0} ? full_[wi >> 6] | sbit : full_[wi >> 6] & ~sbit;
}

long NumberBits::from(size_t num) const
{
    if (num >= n_)
        return static_cast<long>(n_);
    const size_t wi = num >> 6;
    // Drops the numbers below num in its own word: for num = 70, word 1 keeps bits 6 and up.
    const uint64_t w = bits_[wi] & (~uint64_t{0} << (num & 63));
    if (w)
        return static_cast<long>((wi << 6) | static_cast<size_t>(__builtin_ctzll(w)));
    // The next word that has a number, by the summary.
    const size_t next = wi + 1;
    for (size_t si = next >> 6; si < any_.size(); si++) {
        uint64_t s = any_[si];
        if (si == next >> 6)
            s &= (next & 63) ? ~uint64_t{0} << (next & 63) : ~uint64_t{0};
        if (s) {
            // A set summary bit means bits_[word] is not zero, which __builtin_ctzll needs: its
            // result for 0 is undefined.
            const size_t word = (si << 6) | static_cast<size_t>(__builtin_ctzll(s));
            return static_cast<long>((word << 6) |
                                     static_cast<size_t>(__builtin_ctzll(bits_[word])));
        }
    }
    return static_cast<long>(n_);
}

long NumberBits::below(size_t num) const
{
    if (num == 0 || n_ == 0)
        return -1;
    // The highest number that may be returned; a num past the end is cut to the size first.
    const size_t n = std::min(num, n_) - 1;
    const size_t wi = n >> 6;
    const uint64_t w = bits_[wi] & (~uint64_t{0} >> (63 - (n & 63)));
    if (w)
        return static_cast<long>((wi << 6) | static_cast<size_t>(63 - __builtin_clzll(w)));
    if (wi == 0)
        return -1;
    const size_t prev = wi - 1;
    // The index is unsigned, so it is tested before it is decremented: the body sees prev >> 6
    // down to 0.
    for (size_t si = (prev >> 6) + 1; si-- > 0;) {
        uint64_t s = any_[si];
        if (si == prev >> 6)
            s &= ~uint64_t{0} >> (63 - (prev & 63));
        if (s) {
            const size_t word = (si << 6) | static_cast<size_t>(63 - __builtin_clzll(s));
            return static_cast<long>((word << 6) |
                                     static_cast<size_t>(63 - __builtin_clzll(bits_[word])));
        }
    }
    return -1;
}

size_t NumberBits::lowest_clear() const
{
    // The bits past n_ are never set, so a last word that is not whole is
    // never full: a number found there at or past n_ means none below it.
    for (size_t f = 0; f < full_.size(); f++) {
        uint64_t open = ~full_[f];
        // Summary bits without a word behind them are 0 and would look open, leading past the end
        // of bits_. With two words the mask is 3; a multiple of 64 must skip this, as its mask
        // would be 0.
        if (f == full_.size() - 1 && bits_.size() % 64 != 0)
            open &= (uint64_t{1} << (bits_.size() % 64)) - 1;
        if (open == 0)
            continue;
        const size_t w = f * 64 + static_cast<size_t>(__builtin_ctzll(open));
        const size_t num = w * 64 + static_cast<size_t>(__builtin_ctzll(~bits_[w]));
        return num < n_ ? num : n_;
    }
    return n_;
}
