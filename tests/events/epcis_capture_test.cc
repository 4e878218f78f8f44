// The capture publisher's decisions: which URLs it takes, what becomes of a
// batch after an answer, when waiting events make a batch, and how an
// answer is cut for the log.
#include "tag_service/events/epcis_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tag_service::events {
namespace {

using std::chrono::milliseconds;

TEST(CaptureUrl, TakesHttpAndHttpsWithAHostRefusesTheRest) {
  struct case_ {
    const char* url;
    bool ok;
    const char* shown;
    bool loopback;
  };
  const case_ cases[] = {
      {"http://127.0.0.1:8080/capture", true, "http://127.0.0.1:8080/capture",
       true},
      {"https://repo.example/epcis/capture?key=s3cret", true,
       "https://repo.example/epcis/capture", false},
      {"HTTPS://Repo.example", true, "https://Repo.example/", false},
      {"http://[::1]:9/capture", true, "http://[::1]:9/capture", true},
      {"http://localhost/c", true, "http://localhost/c", true},
      {"ftp://repo.example/capture", false, "", false},
      {"mqtt://repo.example", false, "", false},
      {"repo.example/capture", false, "", false},
      {"http:///capture", false, "", false},
      {"https://user:s3cret@repo.example/capture", false, "", false},
      {"https://user@repo.example/capture", false, "", false},
      {"http://repo.example/capture#x", false, "", false},
      {"http://repo example/capture", false, "", false},
      {"", false, "", false},
  };
  for (const case_& c : cases) {
    std::string shown;
    std::string error;
    bool loopback = false;
    EXPECT_EQ(check_capture_url(c.url, shown, loopback, error), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(shown, c.shown) << c.url;
      EXPECT_EQ(loopback, c.loopback) << c.url;
    } else {
      EXPECT_FALSE(error.empty()) << c.url;
      EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
  }
}

TEST(CaptureVerdict, SuccessDoneBusyOrAwayRetriedOtherAnswersRejected) {
  struct case_ {
    bool answered;
    long status;
    capture_verdict verdict;
  };
  const case_ cases[] = {
      {true, 202, capture_verdict::done},
      {true, 200, capture_verdict::done},
      {true, 204, capture_verdict::done},
      {true, 500, capture_verdict::retry},
      {true, 502, capture_verdict::retry},
      {true, 503, capture_verdict::retry},
      {true, 408, capture_verdict::retry},
      {true, 429, capture_verdict::retry},
      {false, 0, capture_verdict::retry},    // refused, reset, timed out
      {false, 202, capture_verdict::retry},  // cut off after the status
      {true, 400, capture_verdict::rejected},
      {true, 401, capture_verdict::rejected},
      {true, 403, capture_verdict::rejected},
      {true, 404, capture_verdict::rejected},
      {true, 413, capture_verdict::rejected},
      {true, 415, capture_verdict::rejected},
      {true, 301, capture_verdict::rejected},  // no redirects for a POST
  };
  for (const case_& c : cases) {
    EXPECT_EQ(judge_capture(c.answered, c.status), c.verdict)
        << c.answered << " " << c.status;
  }
}

TEST(CaptureBatch, DueWhenFullOrWhenTheFirstHasWaitedLongEnough) {
  struct case_ {
    std::size_t waiting;
    long waited_ms;
    bool due;
  };
  // A batch of 100 events, 1000 ms at most.
  const case_ cases[] = {
      {0, 5000, false}, {1, 0, false},   {99, 999, false}, {100, 0, true},
      {250, 0, true},   {1, 1000, true}, {1, 1001, true},
  };
  for (const case_& c : cases) {
    EXPECT_EQ(batch_due(c.waiting, 100, milliseconds(c.waited_ms),
                        milliseconds(1000)),
              c.due)
        << c.waiting << " after " << c.waited_ms;
  }
}

TEST(CaptureAnswer, CutAndMadeOneLineOfPrintableText) {
  EXPECT_EQ(answer_excerpt("{\"title\":\"bad\"}"), "{\"title\":\"bad\"}");
  EXPECT_EQ(answer_excerpt("a\nb\tc\x1b[31m\xc3\xa9"), "a?b?c?[31m??");
  EXPECT_EQ(answer_excerpt(std::string(400, 'x'), 10), "xxxxxxxxxx...");
  EXPECT_EQ(answer_excerpt(""), "");
}

}  // namespace
}  // namespace tag_service::events
