// The take's mel spectrogram (frames × bands), shared between copies of the analysed audio: it
// changes only when the take is analysed or moved, so a project copy need not carry it again.
// Reads look like the vector's; edit() clones the frames only while another copy holds them.
#pragma once

#include <memory>
#include <vector>

class SharedMel
{
public:
    using Frames = std::vector<std::vector<float>>;

    SharedMel() = default;
    SharedMel(Frames frames) // NOLINT: implicit, so a computed mel is simply assigned
        : shared(frames.empty() ? nullptr : std::make_shared<Frames>(std::move(frames)))
    {
    }

    const Frames& frames() const noexcept { return shared != nullptr ? *shared : none(); }
    operator const Frames&() const noexcept { return frames(); } // NOLINT

    size_t size() const noexcept { return frames().size(); }
    bool empty() const noexcept { return frames().empty(); }
    const std::vector<float>& operator[](size_t i) const { return frames()[i]; }
    const std::vector<float>& front() const { return frames().front(); }
    Frames::const_iterator begin() const noexcept { return frames().begin(); }
    Frames::const_iterator end() const noexcept { return frames().end(); }

    Frames& edit()
    {
        if (shared == nullptr)
            shared = std::make_shared<Frames>();
        else if (shared.use_count() != 1)
            shared = std::make_shared<Frames>(*shared);
        return *shared;
    }

    bool sharesStorageWith(const SharedMel& other) const noexcept
    {
        return shared != nullptr && shared == other.shared;
    }

    friend bool operator==(const SharedMel& a, const SharedMel& b) { return a.frames() == b.frames(); }
    friend bool operator!=(const SharedMel& a, const SharedMel& b) { return !(a == b); }
    friend bool operator==(const SharedMel& a, const Frames& b) { return a.frames() == b; }
    friend bool operator==(const Frames& a, const SharedMel& b) { return a == b.frames(); }

private:
    static const Frames& none()
    {
        static const Frames empty;
        return empty;
    }

    std::shared_ptr<Frames> shared;
};
