// The console's events as requests to stop. A process takes one request in
// order (a second one ends it at once), so one stop is tried here: the close
// of the console, after which the system ends the process as soon as the
// handler returns. The log-off, which is no request to stop, comes first.

#include "platform/stop_requests.h"
#include "platform/win32/console_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <windows.h>

namespace {

using namespace std::chrono_literals;

std::promise<void> stop_begun;
std::atomic<int> stops_begun{0};

void begin_stop() {
    if (stops_begun++ == 0)
        stop_begun.set_value();
}

// Any user's log-off reaches a server that runs as a service; it must run on.
// The handler passes the event on, to the default handler of a service.
TEST(ConsoleEvents, LogOffIsNoRequestToStop) {
    ASSERT_TRUE(platform::watch_stop_requests(begin_stop));
    auto passed_on = std::make_shared<std::promise<BOOL>>();
    std::future<BOOL> handled = passed_on->get_future();
    std::thread([passed_on] {
        passed_on->set_value(platform::win32::take_console_event(CTRL_LOGOFF_EVENT));
    }).detach();
    ASSERT_EQ(handled.wait_for(20s), std::future_status::ready)
        << "the handler kept the log-off, as it keeps an event that ends the process";
    EXPECT_FALSE(handled.get());
    EXPECT_EQ(stops_begun.load(), 0);
}

// The handler begins the orderly stop and then keeps the process from the
// system's end until the stop itself ends it. The thread stays in the handler
// for good; the end of the test program ends it.
TEST(ConsoleEvents, CloseLeavesTheOrderlyStopItsTime) {
    ASSERT_TRUE(platform::watch_stop_requests(begin_stop));
    auto returned = std::make_shared<std::promise<void>>();
    std::future<void> handler_returned = returned->get_future();
    std::thread([returned] {
        (void)platform::win32::take_console_event(CTRL_CLOSE_EVENT);
        returned->set_value();
    }).detach();
    ASSERT_EQ(stop_begun.get_future().wait_for(20s), std::future_status::ready)
        << "the close did not begin the stop";
    EXPECT_EQ(handler_returned.wait_for(1s), std::future_status::timeout)
        << "the handler returned, and with it the system would end the process";
}

} // namespace
