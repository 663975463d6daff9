/*
 * Covers locking, committing and unlocking an ADOM workspace, and the probe that tells whether
 * workspace mode is on. The locker checks the operation word, sends one exec request, and returns
 * a distinct error text for each step that can fail. The probe sends an unlock request and judges
 * the answer by its message, so it returns a plain bool and leaves its own failures in the log.
 */
#include "orvanelib/sdwan/workspace.hpp"

#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "orvanelib/transport/liblog.hpp"

namespace {

using testing_support::FakeHttp;

// The message is pasted in without escaping, so it must not contain quotes or backslashes.
std::string statusAnswer(int code, const std::string& message) {
  return R"({"result":[{"status":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
         R"("},"url":"u"}]})";
}

class WorkspaceTest : public testing_support::ClientTest {
 protected:
  // Runs after every test of this fixture, so each path, including the failing ones, is also
  // checked for keeping the session out of the log.
  void TearDown() override { EXPECT_EQ(logText.find("sess-secret"), std::string::npos); }
};

TEST_F(WorkspaceTest, LockSendsExecToTheWorkspaceUrl) {
  http.answer(statusAnswer(0, "OK"));
  ASSERT_TRUE(orvlib::adomLocker(client, "A", "lock"));
  ASSERT_EQ(http.posts.size(), 1u);
  EXPECT_EQ(http.posts[0].body,
            R"({"method":"exec","params":[{"url":"/dvmdb/adom/A/workspace/lock/","data":null,)"
            R"("option":"","scope member":null,"expand datasrc":null}],"session":"sess-secret",)"
            R"("verbose":0,"sub fetch":0})");
}

TEST_F(WorkspaceTest, OperationIsCheckedBeforeSending) {
  struct Case {
    std::string operation;
    bool accepted;
  };
  const Case cases[] = {{"delete", false},
                        {"", false},
                        {"commit", true},
                        {"unlock", true},
                        {"relock-now", true}};  // unanchored: a word anywhere is enough
  for (const auto& c : cases) {
    http.posts.clear();
    // An answer is queued only when a request is expected. One queued for a rejected operation
    // would be left over and served to a later case.
    if (c.accepted) http.answer(statusAnswer(0, "OK"));
    auto result = orvlib::adomLocker(client, "A", c.operation);
    EXPECT_EQ(result.has_value(), c.accepted) << c.operation;
    EXPECT_EQ(http.posts.size(), c.accepted ? 1u : 0u) << c.operation;
    if (!c.accepted) {
      EXPECT_EQ(result.error().text, "wrong operation: " + c.operation);
    }
  }
}

// Walks through the stages in turn: a server refusal, which also keeps its code in serverCode, an
// unreadable body, a failed exchange, and an answer with an empty result list.
TEST_F(WorkspaceTest, LockerErrors) {
  http.answer(statusAnswer(-20, "locked by bob"));
  auto refused = orvlib::adomLocker(client, "A", "lock");
  EXPECT_EQ(refused.error().text, "cannot lock adom A: locked by bob");
  EXPECT_EQ(refused.error().serverCode, -20);
  http.answer("<html>");
  EXPECT_TRUE(orvlib::adomLocker(client, "A", "commit")
                  .error()
                  .text.starts_with("cannot unmarshal commit response: "));
  http.failWith("Post \"x\": connection refused");
  EXPECT_EQ(orvlib::adomLocker(client, "A", "unlock").error().text,
            "cannot send unlock request: send failed: Post \"x\": connection refused");
  http.answer(R"({"result":[]})");
  EXPECT_EQ(orvlib::adomLocker(client, "A", "lock").error().text,
            "cannot lock adom A: the answer holds no result");
}

// Only a message containing "invalid" in lower case means no workspace mode. "Invalid url" with a
// capital, or a lock held by someone else, still reads as true.
TEST_F(WorkspaceTest, ProbeReadsOnlyLowerCaseInvalid) {
  struct Case {
    std::string answer;
    bool workspace;
  };
  const Case cases[] = {
      {statusAnswer(0, "OK"), true},
      {statusAnswer(-10, "workspace is invalid"), false},
      {statusAnswer(-6, "Invalid url"), true},
      {statusAnswer(-20, "locked by bob"), true},
  };
  for (const auto& c : cases) {
    http.answer(c.answer);
    EXPECT_EQ(orvlib::isWorkspaceMode(client, "root"), c.workspace) << c.answer;
  }
  EXPECT_NE(http.posts.back().body.find(R"("url":"/dvmdb/adom/root/workspace/unlock/")"),
            std::string::npos);
  EXPECT_EQ(logText.find("ERROR"), std::string::npos);
}

TEST_F(WorkspaceTest, ProbeFailuresReadAsFalseAndAreLogged) {
  http.failWith("Post \"x\": connection refused");
  http.answer("not json");
  http.answer(R"({"result":[]})");
  // Takes the three queued outcomes in order. A false here looks the same as a real negative, so
  // only the log tells them apart.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(orvlib::isWorkspaceMode(client, "root"));
  std::size_t lines = 0;
  // Counts the matches: the condition moves pos to the next one, and the increment steps past its
  // first character so that it is not found again.
  for (std::size_t pos = 0; (pos = logText.find("IsWorkspaceMode cannot state, returning false: ",
                                                pos)) != std::string::npos;
       ++pos) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << logText;
}

}  // namespace
