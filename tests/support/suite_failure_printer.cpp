// When a test suite's SetUpTestSuite fails, GoogleTest runs none of its tests
// and prints each of them as "[  SKIPPED ]" (the program still exits 1).
// CTest reads that text as a skipped test, so a broken fixture (a server
// that did not start, say) would be reported as skipped and the run as a
// success.  This printer wraps the default one and reports such tests as
// failed, without the skip text; every other event goes through unchanged.
// It is linked into every test program and installs itself before main.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing::TestEventListener;

bool suiteSetUpFailed(const char *suite)
{
    const testing::UnitTest &u = *testing::UnitTest::GetInstance();
    for (int i = 0; i < u.total_test_suite_count(); ++i) {
        const testing::TestSuite *s = u.GetTestSuite(i);
        if (std::string(s->name()) == suite) return s->ad_hoc_test_result().Failed();
    }
    return false;
}

std::vector<std::string> failedSuites(const testing::UnitTest &u)
{
    std::vector<std::string> out;
    for (int i = 0; i < u.total_test_suite_count(); ++i) {
        const testing::TestSuite *s = u.GetTestSuite(i);
        if (s->ad_hoc_test_result().Failed()) out.push_back(s->name());
    }
    return out;
}

class SuiteFailurePrinter : public TestEventListener {
public:
    explicit SuiteFailurePrinter(TestEventListener *inner) : m_inner(inner) {}

    void OnTestProgramStart(const testing::UnitTest &u) override { m_inner->OnTestProgramStart(u); }
    void OnTestIterationStart(const testing::UnitTest &u, int i) override { m_inner->OnTestIterationStart(u, i); }
    void OnEnvironmentsSetUpStart(const testing::UnitTest &u) override { m_inner->OnEnvironmentsSetUpStart(u); }
    void OnEnvironmentsSetUpEnd(const testing::UnitTest &u) override { m_inner->OnEnvironmentsSetUpEnd(u); }
    void OnTestSuiteStart(const testing::TestSuite &s) override { m_inner->OnTestSuiteStart(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
    // The default printer still writes its suite lines from these.
    void OnTestCaseStart(const testing::TestCase &s) override { m_inner->OnTestCaseStart(s); }
    void OnTestCaseEnd(const testing::TestCase &s) override { m_inner->OnTestCaseEnd(s); }
#endif
    void OnTestStart(const testing::TestInfo &t) override { m_inner->OnTestStart(t); }
    void OnTestDisabled(const testing::TestInfo &t) override { m_inner->OnTestDisabled(t); }
    void OnTestPartResult(const testing::TestPartResult &r) override { m_inner->OnTestPartResult(r); }
    void OnTestEnd(const testing::TestInfo &t) override
    {
        if (t.result()->Skipped() && suiteSetUpFailed(t.test_suite_name())) {
            printf("[  FAILED  ] %s.%s: not run, the set-up of its suite failed\n", t.test_suite_name(), t.name());
            fflush(stdout);
            return;
        }
        m_inner->OnTestEnd(t);
    }
    void OnTestSuiteEnd(const testing::TestSuite &s) override { m_inner->OnTestSuiteEnd(s); }
    void OnEnvironmentsTearDownStart(const testing::UnitTest &u) override { m_inner->OnEnvironmentsTearDownStart(u); }
    void OnEnvironmentsTearDownEnd(const testing::UnitTest &u) override { m_inner->OnEnvironmentsTearDownEnd(u); }
    void OnTestIterationEnd(const testing::UnitTest &u, int i) override
    {
        std::vector<std::string> failed = failedSuites(u);
        if (failed.empty()) {
            m_inner->OnTestIterationEnd(u, i);
            return;
        }
        // The default summary lists the unrun tests as skipped: say what
        // happened instead.
        for (const std::string &s : failed) printf("[  FAILED  ] %s: SetUpTestSuite or TearDownTestSuite\n", s.c_str());
        printf("[==========] %d tests ran, %d failed; %zu test suite(s) failed.\n", u.test_to_run_count(),
               u.failed_test_count(), failed.size());
        fflush(stdout);
    }
    void OnTestProgramEnd(const testing::UnitTest &u) override { m_inner->OnTestProgramEnd(u); }

private:
    std::unique_ptr<TestEventListener> m_inner;
};

struct Install {
    Install()
    {
        testing::TestEventListeners &l = testing::UnitTest::GetInstance()->listeners();
        TestEventListener *printer = l.Release(l.default_result_printer());
        if (printer != nullptr) l.Append(new SuiteFailurePrinter(printer));
    }
} g_install;

}  // namespace
