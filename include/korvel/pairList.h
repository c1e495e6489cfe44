#pragma once

/// The read-only view of a sorted list of pairs that korvel's broad phases
/// return, and its iterators. C++17.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::detail {

/// What every view's source checks before a read, in a build without
/// NDEBUG: the structure's change count `revision` (if any) still the
/// `madeAt` of the view, else std::logic_error naming `view` and `owner`.
inline void checkViewCurrent(const std::uint64_t* revision, std::uint64_t madeAt, const char* view,
                             const char* owner) {
#ifndef NDEBUG
    if (revision != nullptr && *revision != madeAt)
        throw std::logic_error(std::string("korvel::") + view + ": read after add, remove, clear, reserve, " +
                               "setUserData or step changed its " + owner);
#else
    (void)revision, (void)madeAt, (void)view, (void)owner;
#endif
}

/// A view of `length` pairs read through `Source`, which provides
/// `value_type at(std::size_t) const` (a pair made from the lists it points
/// into), `const std::uint64_t* keys` (the pairs' keys, a << 32 | b with the
/// lower slot a in the high half), `void check() const` (throws once those
/// lists have changed, in a build without NDEBUG) and `Maker`, the only
/// class that makes views.
///
/// The iterators copy the source, not the view: they stay valid as long as
/// the lists they read, also after the view object is gone. They return pairs
/// by value, made on each read, so they are input iterators in C++17 terms
/// (with O(1) jumps, differences and comparisons) and random access iterators
/// in C++20's (`iterator_concept`). Every call is O(1) but toVector(), O(size);
/// reading is safe from any number of threads.
template <class Source>
class PairRange {
public:
    using value_type = typename Source::value_type;

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = typename Source::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        /// What operator-> returns: the pair read, held for the expression.
        struct pointer {
            value_type pair;
            const value_type* operator->() const { return &pair; }
        };

        iterator() = default;
        value_type operator*() const { return source.at(at); }
        pointer operator->() const { return pointer{source.at(at)}; }
        value_type operator[](difference_type d) const { return source.at(at + static_cast<std::size_t>(d)); }
        iterator& operator++() { ++at; return *this; }
        iterator operator++(int) { iterator old = *this; ++at; return old; }
        iterator& operator--() { --at; return *this; }
        iterator operator--(int) { iterator old = *this; --at; return old; }
        iterator& operator+=(difference_type d) { at += static_cast<std::size_t>(d); return *this; }
        iterator& operator-=(difference_type d) { at -= static_cast<std::size_t>(d); return *this; }
        friend iterator operator+(iterator i, difference_type d) { return i += d; }
        friend iterator operator+(difference_type d, iterator i) { return i += d; }
        friend iterator operator-(iterator i, difference_type d) { return i -= d; }
        friend difference_type operator-(const iterator& l, const iterator& r) {
            return static_cast<difference_type>(l.at) - static_cast<difference_type>(r.at);
        }
        friend bool operator==(const iterator& l, const iterator& r) { return l.at == r.at; }
        friend bool operator!=(const iterator& l, const iterator& r) { return l.at != r.at; }
        friend bool operator<(const iterator& l, const iterator& r) { return l.at < r.at; }
        friend bool operator>(const iterator& l, const iterator& r) { return l.at > r.at; }
        friend bool operator<=(const iterator& l, const iterator& r) { return l.at <= r.at; }
        friend bool operator>=(const iterator& l, const iterator& r) { return l.at >= r.at; }

    private:
        friend class PairRange;
        iterator(const Source& from, std::size_t position) : source(from), at(position) {}
        Source source{};
        std::size_t at = 0;
    };
    using const_iterator = iterator;

    std::size_t size() const { return source.check(), length; }
    bool empty() const { return size() == 0; }
    value_type operator[](std::size_t i) const { return source.at(i); }
    /// The i-th pair's slots (handles, in a BandSweep's list), the lower
    /// first, as slot a << 32 | slot b: the list's own key, with no
    /// generation or user data read (each a read at random by slot), for a
    /// caller that keeps its own tables by slot. i < size().
    std::uint64_t slotKey(std::size_t i) const { return source.check(), source.keys[i]; }
    iterator begin() const { return source.check(), iterator(source, 0); }
    iterator end() const { return source.check(), iterator(source, length); }
    std::vector<value_type> toVector() const {
        std::vector<value_type> out;
        out.reserve(size());
        out.insert(out.end(), begin(), end());
        return out;
    }

private:
    friend typename Source::Maker;
    PairRange(const Source& from, std::size_t count) : source(from), length(count) {}

    Source source;
    std::size_t length;
};

}  // namespace korvel::detail
