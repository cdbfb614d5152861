// The whole update check against a stand-in service over HTTPS: a trusted answer is read, an
// untrusted certificate, an oversized answer and a redirect give nothing, and a cancel ends a check
// that waits on the peer.

#include "services/UpdateCheck.h"
#include "services/UpdateServiceStub.h"
#include "support/ForkedChild.h"

#include <gtest/gtest.h>

#include <future>

#if defined(__SANITIZE_ADDRESS__)
 #define VOCALITH_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer)
  #define VOCALITH_TEST_UNDER_ASAN 1
 #endif
#endif
#ifndef VOCALITH_TEST_UNDER_ASAN
 #define VOCALITH_TEST_UNDER_ASAN 0
#endif

namespace
{
UpdateCheckResult fetchTrusting(const UpdateServiceStub& stub, UpdateCheck& check)
{
    const auto trust = stub.trust();
    EXPECT_TRUE(trust->isActive()) << "binding folders needs root";
    return check.fetchLatestVersionInfo(stub.address());
}
} // namespace

TEST(UpdateService, ATrustedAnswerIsReadAndAnUntrustedCertificateGivesNothing)
{
    UpdateServiceStub stub(UpdateServiceStub::Mode::answer);
    ASSERT_TRUE(stub.isRunning()) << stub.failure();

    UpdateCheck check;
    const auto result = fetchTrusting(stub, check);
    EXPECT_TRUE(result.available);
    EXPECT_EQ(result.version, "9.9.9");
    EXPECT_EQ(result.log, "Faster pitch tracking.\nA calmer waveform.");
    EXPECT_EQ(stub.requests().joinIntoString(" "), UpdateCheck::servicePath);

    // The system's own certificates do not vouch for the stub: the request ends in the handshake.
    UpdateCheck untrusted;
    const auto refused = untrusted.fetchLatestVersionInfo(stub.address());
    EXPECT_FALSE(refused.available);
    EXPECT_TRUE(refused.version.isEmpty());
    EXPECT_EQ(stub.requests().size(), 1);
}

TEST(UpdateService, ARedirectIsNotFollowed)
{
    UpdateServiceStub stub(UpdateServiceStub::Mode::redirect);
    ASSERT_TRUE(stub.isRunning()) << stub.failure();
    UpdateCheck check;
    EXPECT_FALSE(fetchTrusting(stub, check).available);
    EXPECT_EQ(stub.requests().joinIntoString(" "), UpdateCheck::servicePath);
}

TEST(UpdateService, AHundredMegabyteAnswerGivesNothingAndMemoryStaysSmall)
{
    // In a child of its own the rise of the peak resident size is that check's alone: -1 when the
    // answer was not what the stub's mode calls for.
    const auto peakRise = [](UpdateServiceStub::Mode mode) {
        UpdateServiceStub stub(mode);
        EXPECT_TRUE(stub.isRunning()) << stub.failure();
        const bool huge = mode == UpdateServiceStub::Mode::huge;
        const auto outcome = forked_child::run([&stub, huge] {
            const auto before = forked_child::peakResidentBytes();
            UpdateCheck check;
            const auto result = fetchTrusting(stub, check);
            if (result.available == huge)
                return std::int64_t(-1);
            return forked_child::peakResidentBytes() - before;
        });
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(stub.requests().size(), 1);
        return outcome.value;
    };

    // Measured against a check of a small answer: connection and certificate checks cost the
    // same in both (and much more under a sanitizer's allocator).
    const auto small = peakRise(UpdateServiceStub::Mode::answer);
    const auto huge = peakRise(UpdateServiceStub::Mode::huge);
    ASSERT_GE(small, 0);
    ASSERT_GE(huge, 0) << "the oversized answer was taken";
#if !VOCALITH_TEST_UNDER_ASAN
    // (The address sanitizer keeps freed blocks in quarantine, so there the peak counts every
    // reallocation of the stream's own buffer and says nothing about what is held.)
    EXPECT_LT(huge, small + 16 * 1024 * 1024) << "small answer: " << small;
#endif
}

TEST(UpdateService, CancelEndsACheckThatWaitsOnThePeer)
{
    UpdateServiceStub stub(UpdateServiceStub::Mode::stall);
    ASSERT_TRUE(stub.isRunning()) << stub.failure();

    UpdateCheck check;
    auto running = std::async(std::launch::async, [&] { return fetchTrusting(stub, check); });
    // Cancel once the request has reached the stub, which then waits a minute before answering.
    const auto deadline = juce::Time::getMillisecondCounter() + 60000;
    while (stub.requests().isEmpty() && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep(5);
    ASSERT_EQ(stub.requests().size(), 1);
    check.cancel();
    // Well before the stub's minute is up, and before the check's own time bound.
    ASSERT_EQ(running.wait_for(std::chrono::milliseconds(UpdateCheck::overallTimeoutMs / 2)),
              std::future_status::ready);
    EXPECT_FALSE(running.get().available);

    // A cancelled check asks nothing more.
    EXPECT_FALSE(fetchTrusting(stub, check).available);
    EXPECT_EQ(stub.requests().size(), 1);
}
