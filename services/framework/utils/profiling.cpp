/*
 * Builds plain-text diagnostic pages from /proc, the allocator and the dynamic linker, and serves
 * them over HTTP on loopback. StartGoTrace registers one handler per page, binds the port, then
 * runs the accept loop on a thread of its own. Each started server goes into g_servers under g_mu,
 * from where StopGoTrace takes them all to stop and join them. The pages are computed anew for
 * each request and share no state with one another.
 */
#include "utils/profiling.h"

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "log/log.h"

namespace svc::utils {

namespace {

// Streams to the end of the file, because /proc files report a size of 0 and cannot be read by
// their length. A file that cannot be opened gives an empty string.
std::string read_proc(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ThreadInfo {
    std::string tid, name;
    char state = '?';
    long long utime = 0, stime = 0;  // clock ticks
};

// Fields of /proc/.../stat after the parenthesised name.
bool parse_stat(const std::string &stat, ThreadInfo &t)
{
    // The name may itself hold spaces and parentheses, so it runs from the first '(' to the last
    // ')'. For "12 (a) b) S 1" the name is "a) b" and the fields start at S; splitting the whole
    // line at spaces would shift every field after the name.
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    t.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    // f[0] state, f[11] utime, f[12] stime
    if (f.size() < 13) return false;
    t.state = f[0].empty() ? '?' : f[0][0];
    t.utime = atoll(f[11].c_str());
    t.stime = atoll(f[12].c_str());
    return true;
}

std::vector<ThreadInfo> threads()
{
    std::vector<ThreadInfo> out;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d)) {
        // Skips "." and "..", which are no threads.
        if (e->d_name[0] == '.') continue;
        ThreadInfo t;
        t.tid = e->d_name;
        // A thread may end between readdir and this read. Its stat text is then empty, parse_stat
        // refuses it, and the thread is left out.
        if (parse_stat(read_proc(std::string("/proc/self/task/") + e->d_name + "/stat"), t)) out.push_back(t);
    }
    closedir(d);
    return out;
}

double secs(long long ticks)
{
    // Asked for once and kept. With 100 ticks per second, 250 ticks become 2.5 s.
    static long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? (double)ticks / (double)hz : 0.0;
}

std::string index_page()
{
    return "/debug/pprof/\n\n"
           "cmdline  the command line of the process\n"
           "profile  CPU time of the process and its threads (?seconds=N for the next N seconds)\n"
           "symbol   symbols of addresses (POST 0x...+0x...)\n"
           "trace    the threads of the process with their state\n"
           "heap     allocator statistics\n";
}

// With seconds above 0, takes two snapshots and prints the difference per thread; with 0, prints
// the totals since the start. The wait happens on the request's worker, so a long measurement
// occupies one of the server's two pool threads.
std::string profile_page(int seconds)
{
    std::ostringstream os;
    auto before = threads();
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        auto after = threads();
        std::map<std::string, ThreadInfo> base;
        for (auto &t : before) base[t.tid] = t;
        os << "cpu time used during " << seconds << " s, by thread\n";
        // Walks the second snapshot, so a thread that ended meanwhile is not listed, and one that
        // began meanwhile has no base and counts from zero. At 100 ticks per second, a utime going
        // from 500 to 620 prints as 1.2 s.
        for (auto &t : after) {
            long long u = t.utime, s = t.stime;
            auto it = base.find(t.tid);
            if (it != base.end()) {
                u -= it->second.utime;
                s -= it->second.stime;
            }
            os << t.tid << " " << t.name << " user " << secs(u) << " s, system " << secs(s) << " s\n";
        }
        return os.str();
    }
    ThreadInfo proc;
    parse_stat(read_proc("/proc/self/stat"), proc);
    os << "process user " << secs(proc.utime) << " s, system " << secs(proc.stime) << " s\n";
    for (auto &t : before)
        os << t.tid << " " << t.name << " user " << secs(t.utime) << " s, system " << secs(t.stime) << " s\n";
    return os.str();
}

std::string trace_page()
{
    std::ostringstream os;
    auto list = threads();
    os << "threads: " << list.size() << "\n";
    for (auto &t : list)
        os << t.tid << " " << t.name << " state " << t.state << " cpu " << secs(t.utime + t.stime) << " s\n";
    return os.str();
}

std::string heap_page()
{
    // mallinfo2 counts in size_t; the int fields of the older mallinfo wrap on large heaps.
    struct mallinfo2 mi = mallinfo2();
    std::ostringstream os;
    os << "arena " << mi.arena << "\n"
       << "in_use " << mi.uordblks << "\n"
       << "free " << mi.fordblks << "\n"
       << "mmap_blocks " << mi.hblks << "\n"
       << "mmap_bytes " << mi.hblkhd << "\n"
       << "releasable " << mi.keepcost << "\n";
    return os.str();
}

std::string symbol_page(const std::string &body)
{
    std::ostringstream os;
    std::string list = body;
    size_t start = 0;
    // For "0x10+0x20" the first pass takes characters 0 to 3 and sets start to 5, and the second
    // takes the rest and leaves the loop. After a trailing '+', start equals the size, where
    // substr still gives an empty item.
    while (start <= list.size()) {
        size_t plus = list.find('+', start);
        std::string item = list.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        while (!item.empty() && (item.back() == '\n' || item.back() == '\r' || item.back() == ' ')) item.pop_back();
        if (!item.empty()) {
            // Base 0 reads the 0x prefix as hexadecimal. Text that is no number gives 0 and is
            // skipped, and an address without a known symbol produces no line.
            unsigned long long addr = strtoull(item.c_str(), nullptr, 0);
            Dl_info info;
            if (addr != 0 && dladdr(reinterpret_cast<void *>(addr), &info) != 0 && info.dli_sname != nullptr)
                os << item << " " << info.dli_sname << "\n";
        }
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return os.str();
}

// The accept thread holds a plain pointer to the server, so it must be joined before this is
// destroyed.
struct Running {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
};

std::mutex g_mu;
// Never deleted, so process exit does not destroy a Running whose thread is still joinable, which
// would call std::terminate.
std::vector<std::unique_ptr<Running>> *g_servers = new std::vector<std::unique_ptr<Running>>();

}  // namespace

std::string ProfilingBindAddress(const std::string &address)
{
    if (address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0) return address;
    return "127.0.0.1";
}

void StartGoTrace(const std::string &address, int port)
{
    std::string bind = ProfilingBindAddress(address);
    if (bind != address) log::Info("[utils]StartGoTrace", "profiling server listens on", bind, "only");
    auto run = std::make_unique<Running>();
    run->server = std::make_unique<httplib::Server>();
    httplib::Server &svr = *run->server;
    svr.new_task_queue = [] { return new httplib::ThreadPool(2); };
    svr.set_read_timeout(10, 0);
    svr.set_write_timeout(10, 0);
    // One request per connection, so an idle client does not keep one of the two workers.
    svr.set_keep_alive_max_count(1);
    // Address reuse only: a port another server holds must stay its own.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void *>(&yes), sizeof(yes));
    });
    // Captured by copy in the handlers, which outlive this function.
    auto text = [](httplib::Response &res, const std::string &body) { res.set_content(body, "text/plain; charset=utf-8"); };
    svr.Get("/debug/pprof/", [text](const httplib::Request &, httplib::Response &res) { text(res, index_page()); });
    svr.Get("/debug/pprof/cmdline", [text](const httplib::Request &, httplib::Response &res) {
        text(res, read_proc("/proc/self/cmdline"));
    });
    svr.Get("/debug/pprof/profile", [text](const httplib::Request &req, httplib::Response &res) {
        int seconds = 0;
        if (req.has_param("seconds")) seconds = atoi(req.get_param_value("seconds").c_str());
        if (seconds < 0) seconds = 0;
        // Limits how long a request can hold its worker: 90 becomes 60, and text without a number
        // becomes 0, which selects the totals.
        if (seconds > 60) seconds = 60;
        text(res, profile_page(seconds));
    });
    svr.Get("/debug/pprof/symbol", [text](const httplib::Request &, httplib::Response &res) { text(res, "num_symbols: 1\n"); });
    svr.Post("/debug/pprof/symbol", [text](const httplib::Request &req, httplib::Response &res) {
        text(res, symbol_page(req.body));
    });
    svr.Get("/debug/pprof/trace", [text](const httplib::Request &, httplib::Response &res) { text(res, trace_page()); });
    svr.Get("/debug/pprof/heap", [text](const httplib::Request &, httplib::Response &res) { text(res, heap_page()); });

    if (!svr.bind_to_port(bind.c_str(), port)) return;  // port taken: nothing runs, nothing is said
    httplib::Server *raw = run->server.get();
    run->thread = std::thread([raw] { raw->listen_after_bind(); });
    // Waits for the accept loop to run, about 5 s at most, so that a StopGoTrace soon afterwards
    // meets a running server that its stop() can end.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> g(g_mu);
    g_servers->push_back(std::move(run));
}

void StopGoTrace()
{
    std::vector<std::unique_ptr<Running>> list;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Takes the whole list under the lock and joins outside it, so StartGoTrace is not blocked
        // meanwhile. A second call finds an empty list.
        list.swap(*g_servers);
    }
    for (auto &r : list) {
        // Must precede the join, since it is what makes listen_after_bind return. The join also
        // waits for requests in progress, such as a profile page still sleeping.
        r->server->stop();
        if (r->thread.joinable()) r->thread.join();
    }
}

}  // namespace svc::utils
