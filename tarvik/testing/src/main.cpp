// The main function of every test program. Besides running the tests it
// installs a log hook: an err record that no ExpectLog covers fails the test
// that is running (from any thread). Like the server's process, a test
// program ignores SIGPIPE: a write to a peer that has just gone fails with
// EPIPE instead of ending the program.
#include <signal.h>

#include <tarvik/log.hpp>
#include <tarvik/testing/log.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace tarvik::testing {

namespace {

struct Expectation {
    std::size_t id;
    std::string fragment;
    std::size_t seen = 0;
};

struct State {
    std::mutex mut;  // guards everything below
    std::vector<Expectation> expected;
    std::vector<std::string> unexpected;
    std::size_t next_id = 0;
};

State& state() {
    static State s;
    return s;
}

void onLog(log::Level level, std::string_view line) {
    if (level != log::Level::err) {
        return;
    }
    State& s = state();
    std::scoped_lock lock(s.mut);
    for (auto& e : s.expected) {
        if (line.find(e.fragment) != std::string_view::npos) {
            ++e.seen;
            return;
        }
    }
    s.unexpected.emplace_back(line);
}

}  // namespace

ExpectLog::ExpectLog(std::string_view fragment, std::size_t min_count) : fragment_(fragment), min_count_(min_count) {
    State& s = state();
    std::scoped_lock lock(s.mut);
    id_ = s.next_id++;
    s.expected.push_back(Expectation{id_, fragment_, 0});
}

std::size_t ExpectLog::count() const {
    State& s = state();
    std::scoped_lock lock(s.mut);
    for (auto& e : s.expected) {
        if (e.id == id_) {
            return e.seen;
        }
    }
    return 0;
}

ExpectLog::~ExpectLog() {
    std::size_t seen = 0;
    {
        State& s = state();
        std::scoped_lock lock(s.mut);
        for (auto it = s.expected.begin(); it != s.expected.end(); ++it) {
            if (it->id == id_) {
                seen = it->seen;
                s.expected.erase(it);
                break;
            }
        }
    }
    EXPECT_GE(seen, min_count_) << "expected log line containing \"" << fragment_ << "\"";
}

void clearUnexpectedLogs() {
    State& s = state();
    std::scoped_lock lock(s.mut);
    s.unexpected.clear();
}

// Checked at the end of every test, while its result can still change.
void checkUnexpectedLogs() {
    std::vector<std::string> lines;
    {
        State& s = state();
        std::scoped_lock lock(s.mut);
        lines.swap(s.unexpected);
    }
    for (const auto& line : lines) {
        ADD_FAILURE() << "unexpected err log record: " << line;
    }
}

}  // namespace tarvik::testing

namespace {

// Wraps the default result printer: clears the unexpected-log record when a
// test starts and turns what it gathered into failures when the test ends.
class CheckingListener : public ::testing::EmptyTestEventListener {
public:
    explicit CheckingListener(::testing::TestEventListener* inner) : inner_(inner) {}
    ~CheckingListener() override { delete inner_; }
    void OnTestProgramStart(const ::testing::UnitTest& u) override { inner_->OnTestProgramStart(u); }
    void OnTestIterationStart(const ::testing::UnitTest& u, int i) override { inner_->OnTestIterationStart(u, i); }
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsSetUpStart(u); }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsSetUpEnd(u); }
    void OnTestSuiteStart(const ::testing::TestSuite& s) override { inner_->OnTestSuiteStart(s); }
    void OnTestStart(const ::testing::TestInfo& t) override {
        tarvik::testing::clearUnexpectedLogs();
        inner_->OnTestStart(t);
    }
    void OnTestPartResult(const ::testing::TestPartResult& r) override { inner_->OnTestPartResult(r); }
    void OnTestEnd(const ::testing::TestInfo& t) override {
        // Before the result is printed, so the failure shows as the test's own.
        tarvik::testing::checkUnexpectedLogs();
        inner_->OnTestEnd(t);
    }
    void OnTestSuiteEnd(const ::testing::TestSuite& s) override { inner_->OnTestSuiteEnd(s); }
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsTearDownStart(u); }
    void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsTearDownEnd(u); }
    void OnTestIterationEnd(const ::testing::UnitTest& u, int i) override { inner_->OnTestIterationEnd(u, i); }
    void OnTestProgramEnd(const ::testing::UnitTest& u) override { inner_->OnTestProgramEnd(u); }

private:
    ::testing::TestEventListener* inner_;
};

}  // namespace

int main(int argc, char** argv) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    tarvik::log::setHook(tarvik::testing::onLog);
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    auto* printer = listeners.Release(listeners.default_result_printer());
    if (printer != nullptr) {
        listeners.Append(new CheckingListener(printer));
    }
    return RUN_ALL_TESTS();
}
