/*
 * Checks that EnsureSignalStack gives a thread an alternate signal stack and a known stack limit,
 * and that a big enough stack already in place stays. Each test body runs on a new thread, because
 * a sigaltstack setting belongs to one thread and would otherwise carry over to later tests.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "Platform/Kernel/SignalStack.h"

namespace {

using namespace vkKernel_n;

// A fresh thread gets a stack of its own and its limit; a second call changes nothing.
TEST(SignalStack, ThreadGetsAStackAndItsLimit) {
  std::thread([] {
    EXPECT_EQ(GetThreadStackLimit(), 0u);
    ASSERT_TRUE(EnsureSignalStack());
    stack_t first;
    ASSERT_EQ(sigaltstack(nullptr, &first), 0);
    EXPECT_FALSE(first.ss_flags & SS_DISABLE);
    EXPECT_GE(first.ss_size, k_nSignalStackSize);
    ASSERT_TRUE(EnsureSignalStack());
    stack_t second;
    ASSERT_EQ(sigaltstack(nullptr, &second), 0);
    EXPECT_EQ(second.ss_sp, first.ss_sp);

    int local = 0;
    const uintptr_t here = reinterpret_cast<uintptr_t>(&local);
    const uintptr_t limit = GetThreadStackLimit();
    ASSERT_NE(limit, 0u);
    EXPECT_LT(limit, here);
    // The overflow range lies directly below the limit: 1 and 4096 bytes below count, one byte
    // beyond k_nStackGuardDistance does not, nor does a live local or address 0.
    EXPECT_TRUE(IsStackOverflowAddress(limit - 1));
    EXPECT_TRUE(IsStackOverflowAddress(limit - 4096));
    EXPECT_FALSE(IsStackOverflowAddress(limit - k_nStackGuardDistance - 1));
    EXPECT_FALSE(IsStackOverflowAddress(here));
    EXPECT_FALSE(IsStackOverflowAddress(0));
  }).join();
}

// A large enough stack installed before is kept.
TEST(SignalStack, KeepsALargeEnoughStack) {
  std::thread([] {
    static char s_Own[2 << 20];
    stack_t own{};
    own.ss_sp = s_Own;
    own.ss_size = sizeof s_Own;
    ASSERT_EQ(sigaltstack(&own, nullptr), 0);
    ASSERT_TRUE(EnsureSignalStack());
    stack_t now;
    ASSERT_EQ(sigaltstack(nullptr, &now), 0);
    EXPECT_EQ(now.ss_sp, static_cast<void*>(s_Own));
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }).join();
}

}  // namespace
