// A vector held by a shared pointer, so copies of the value share one set of elements: for data
// that a project copy carries but edits rarely change (the take's mel, notes' audio clips). Reads
// look like the vector's; edit() clones the elements only while another copy holds them.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <vector>

template <typename T>
class SharedVector
{
public:
    using Values = std::vector<T>;

    SharedVector() = default;
    SharedVector(Values values) // NOLINT: implicit, so computed values are simply assigned
        : shared(values.empty() ? nullptr : std::make_shared<Values>(std::move(values)))
    {
    }
    SharedVector(std::initializer_list<T> values) : SharedVector(Values(values)) {}

    const Values& values() const noexcept { return shared != nullptr ? *shared : none(); }
    operator const Values&() const noexcept { return values(); } // NOLINT

    size_t size() const noexcept { return values().size(); }
    bool empty() const noexcept { return values().empty(); }
    const T* data() const noexcept { return values().data(); }
    const T& operator[](size_t i) const { return values()[i]; }
    const T& front() const { return values().front(); }
    const T& back() const { return values().back(); }
    typename Values::const_iterator begin() const noexcept { return values().begin(); }
    typename Values::const_iterator end() const noexcept { return values().end(); }

    Values& edit()
    {
        if (shared == nullptr)
            shared = std::make_shared<Values>();
        else if (shared.use_count() != 1)
            shared = std::make_shared<Values>(*shared);
        else
            std::atomic_thread_fence(std::memory_order_acquire); // the last other holder let go of it
        return *shared;
    }
    // Both replace the elements without touching the ones other copies hold.
    void assign(size_t count, const T& value) { *this = Values(count, value); }
    void clear() noexcept { shared.reset(); }

    bool sharesStorageWith(const SharedVector& other) const noexcept
    {
        return shared != nullptr && shared == other.shared;
    }

    friend bool operator==(const SharedVector& a, const SharedVector& b) { return a.values() == b.values(); }
    friend bool operator!=(const SharedVector& a, const SharedVector& b) { return !(a == b); }
    friend bool operator==(const SharedVector& a, const Values& b) { return a.values() == b; }
    friend bool operator==(const Values& a, const SharedVector& b) { return a == b.values(); }

private:
    static const Values& none()
    {
        static const Values empty;
        return empty;
    }

    std::shared_ptr<Values> shared;
};
