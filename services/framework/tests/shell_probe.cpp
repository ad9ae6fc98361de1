// A minimal control service for the shell test: the process shell with
// hooks that leave marks in the file named by PROBE_MARKS.
#include <cstdlib>
#include <fstream>
#include <thread>

#include "log/log.h"
#include "shell/shell.h"

namespace {

void mark(const std::string &what)
{
    const char *path = getenv("PROBE_MARKS");
    if (path == nullptr) return;
    std::ofstream out(path, std::ios::app);
    out << what << "\n";
}

}  // namespace

int main(int argc, char **argv)
{
    svc::shell::ServiceDescription d;
    d.name = "probe";
    d.version = "9.9.9.20240101";
    d.baseline = "1.0.22.20220810";
    d.Start = [] {
        svc::log::Info("[probe]Start", "running");
        mark("started");
    };
    d.Stop = [] {
        if (getenv("PROBE_SLOW_STOP")) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        mark("stopped");
    };
    d.LoadConfigFromApollo = [] {
        mark("apollo");
        if (getenv("PROBE_APOLLO_FAIL")) return svc::Error::New("centre unreachable");
        return svc::Error();
    };
    return svc::shell::Run(d, argc, argv);
}
