// The floors of the tree, read from its include graph.  Every quoted
// include of a source file is resolved as the build resolves it (the
// including file's folder and the folders above it, then the libraries'
// include roots), and each file sits on the floor of its folder:
//
//   0  libs/*                  the ground: includes nothing above libs/
//   1  media/core              logger, time, buffer, threads, utilities,
//                              message parser, Zuq frame records
//   2  the protocol libraries  media/codec, mpeg, rtp, rtmp, rtsp, flv,
//                              transcode, websocket (socket-free)
//   3  media/framework         services/framework on the other side
//   4  the client libraries    media/rtspclient, media/vrx; services/sip
//   5  the servers
//
// Inside media/framework the floors are, from the bottom: tolm/ and httpc/
// (messages, the blocking HTTP(S) client), config/ (configuration with its
// centre and key-agent clients), platform/ (registration, tokens, Redis,
// reporting), net/ (the runtime: engine, connections, workers, server),
// stream/ (stream hubs, their upstreams and the device-side Tolm
// connection, which stand on the runtime), transport/ and base/ (the
// program shell).
//
// An include may stay on its floor or go down, never up; media/ and
// services/ never include each other; no file is its own include ancestor;
// the folders of one floor include each other one way only; and inside the
// framework no unit (a header with its source file) reaches itself through
// the units it includes.  A server includes no other server, but for the
// key tool, which is the key agent's own command line.  Tests, tools and
// benchmarks stand above every floor and may include anything; no floor
// includes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::set<std::string> kProtocolLibraries = {"codec", "mpeg", "rtp", "rtmp", "rtsp", "flv", "transcode",
                                                  "websocket"};
const std::set<std::string> kClientLibraries = {"rtspclient", "vrx"};
const std::set<std::string> kMediaServers = {"playhub", "psgate", "devgate", "dash", "flowcast", "bridgeline"};

const std::map<std::string, int> kFrameworkFloors = {{"tolm", 0}, {"httpc", 0},  {"config", 1},    {"platform", 2},
                                                     {"net", 3},  {"stream", 4}, {"transport", 5}, {"base", 6}};

// Servers that include another server: the key tool and the key agent are
// one subsystem (the tool opens and seals fields with the agent's ciphers).
const std::set<std::pair<std::string, std::string>> kServersSharingCode = {
    {"services/keldtools", "services/keldagent"}};

std::vector<std::string> parts(const std::string &rel)
{
    std::vector<std::string> out;
    for (const auto &p : fs::path(rel)) out.push_back(p.string());
    return out;
}

// Test code, tools and benchmarks: above every floor.
bool offTheFloors(const std::string &rel)
{
    const auto p = parts(rel);
    if (p.empty()) return true;
    if (p[0] == "tests" || p[0] == "tools" || p[0] == "bench" || p[0] == "scripts") return true;
    return std::find(p.begin(), p.end(), "tests") != p.end();
}

// The module a floor file belongs to ("libs/kirnet", "media/rtp",
// "services/sip", "gateway/extgate"); empty for files outside them.
std::string moduleOf(const std::string &rel)
{
    const auto p = parts(rel);
    if (p.size() < 3) return "";
    if (p[0] == "libs" || p[0] == "media" || p[0] == "services" || p[0] == "gateway") return p[0] + "/" + p[1];
    return "";
}

// The floor of a module, -1 when the module has none yet.
int floorOf(const std::string &module)
{
    const auto p = parts(module);
    if (p.size() != 2) return -1;
    const std::string &top = p[0], &name = p[1];
    if (top == "libs") return 0;
    if (top == "gateway") return 5;
    if (top == "services") return name == "framework" ? 3 : name == "sip" ? 4 : 5;
    if (top != "media") return -1;
    if (name == "core") return 1;
    if (kProtocolLibraries.count(name)) return 2;
    if (name == "framework") return 3;
    if (kClientLibraries.count(name)) return 4;
    if (kMediaServers.count(name)) return 5;
    return -1;
}

// "#include "x"" of one line: x, or empty.
std::string quotedInclude(const std::string &line)
{
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') return "";
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) return "";
    i = line.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || line[i] != '"') return "";
    const size_t end = line.find('"', i + 1);
    return end == std::string::npos ? "" : line.substr(i + 1, end - i - 1);
}

struct Graph {
    fs::path root;
    std::set<std::string> files;                          // relative to root
    std::map<std::string, std::set<std::string>> edges;  // includer -> included
};

Graph readGraph(const fs::path &root)
{
    Graph g;
    g.root = root;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (name == "build" || name == ".git" || name == "node_modules")) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string ext = it->path().extension().string();
        if (ext == ".h" || ext == ".hpp" || ext == ".c" || ext == ".cc" || ext == ".cpp")
            g.files.insert(fs::relative(it->path(), root).generic_string());
    }
    // The include roots the build gives each family: the media code sees the
    // media roots, the control services theirs, both the libraries'.
    const std::vector<fs::path> media_roots = {"media/core", "media/framework", "media"};
    const std::vector<fs::path> services_roots = {"services/framework", "services/sip"};
    std::vector<fs::path> lib_roots = {""};
    if (fs::is_directory(root / "libs"))
        for (const auto &lib : fs::directory_iterator(root / "libs")) {
            if (!lib.is_directory()) continue;
            const fs::path rel = fs::relative(lib.path(), root);
            lib_roots.push_back(rel);
            lib_roots.push_back(rel / "include");
        }
    auto rootsOf = [&](const std::string &from) {
        const std::string top = parts(from)[0];
        std::vector<fs::path> r;
        if (top != "services") r.insert(r.end(), media_roots.begin(), media_roots.end());
        if (top != "media" && top != "gateway") r.insert(r.end(), services_roots.begin(), services_roots.end());
        r.insert(r.end(), lib_roots.begin(), lib_roots.end());
        return r;
    };
    auto resolve = [&](const std::string &from, const std::string &header) -> std::string {
        for (fs::path dir = fs::path(from).parent_path();; dir = dir.parent_path()) {
            const std::string c = (dir / header).lexically_normal().generic_string();
            if (g.files.count(c)) return c;
            if (dir.empty()) break;
        }
        for (const fs::path &r : rootsOf(from)) {
            const std::string c = (r / header).lexically_normal().generic_string();
            if (g.files.count(c)) return c;
        }
        return "";  // a system or generated header
    };
    for (const std::string &f : g.files) {
        std::ifstream in(root / f);
        std::string line;
        while (std::getline(in, line)) {
            const std::string h = quotedInclude(line);
            if (h.empty()) continue;
            const std::string to = resolve(f, h);
            if (!to.empty() && to != f) g.edges[f].insert(to);
        }
    }
    return g;
}

// The strongly connected groups of more than one node.
std::vector<std::vector<std::string>> loops(const std::map<std::string, std::set<std::string>> &edges)
{
    std::map<std::string, int> index, low;
    std::vector<std::string> stack;
    std::set<std::string> on;
    std::vector<std::vector<std::string>> out;
    int next = 0;
    std::function<void(const std::string &)> visit = [&](const std::string &v) {
        index[v] = low[v] = next++;
        stack.push_back(v);
        on.insert(v);
        auto it = edges.find(v);
        if (it != edges.end())
            for (const std::string &w : it->second) {
                if (!index.count(w)) {
                    visit(w);
                    low[v] = std::min(low[v], low[w]);
                } else if (on.count(w)) {
                    low[v] = std::min(low[v], index[w]);
                }
            }
        if (low[v] != index[v]) return;
        std::vector<std::string> group;
        std::string w;
        do {
            w = stack.back();
            stack.pop_back();
            on.erase(w);
            group.push_back(w);
        } while (w != v);
        if (group.size() > 1) {
            std::sort(group.begin(), group.end());
            out.push_back(group);
        }
    };
    for (const auto &e : edges)
        if (!index.count(e.first)) visit(e.first);
    return out;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
}

// Code of a CMake file without its comments.
std::string cmakeCode(const fs::path &file)
{
    std::ifstream in(file);
    std::string code, line;
    while (std::getline(in, line)) code += line.substr(0, line.find('#')) + "\n";
    return code;
}

class Floors : public ::testing::Test {
protected:
    static void SetUpTestSuite() { graph = new Graph(readGraph(QORV_SOURCE_DIR)); }
    static void TearDownTestSuite()
    {
        delete graph;
        graph = nullptr;
    }
    static Graph *graph;
};
Graph *Floors::graph = nullptr;

TEST_F(Floors, TheGraphIsRead)
{
    // Enough of the tree to mean something: the framework's chief headers
    // are found and included.
    EXPECT_GT(graph->files.size(), 1000u);
    size_t included = 0;
    for (const auto &e : graph->edges) included += e.second.count("media/framework/net/tolm_server.h");
    EXPECT_GT(included, 20u);
}

TEST_F(Floors, EveryModuleHasAFloor)
{
    std::set<std::string> missing;
    for (const std::string &f : graph->files) {
        if (offTheFloors(f)) continue;
        const std::string m = moduleOf(f);
        if (!m.empty() && floorOf(m) < 0) missing.insert(m);
    }
    EXPECT_TRUE(missing.empty()) << "folders with no floor yet: " << joined({missing.begin(), missing.end()});
}

TEST_F(Floors, NoIncludeRunsUp)
{
    for (const auto &[from, tos] : graph->edges) {
        if (offTheFloors(from)) continue;
        const std::string mf = moduleOf(from);
        const int ff = floorOf(mf);
        for (const std::string &to : tos) {
            EXPECT_FALSE(offTheFloors(to)) << from << " includes the test or tool file " << to;
            const std::string mt = moduleOf(to);
            if (mf.empty() || mt.empty() || mf == mt) continue;
            const int ft = floorOf(mt);
            EXPECT_LE(ft, ff) << from << " (floor " << ff << ") includes " << to << " (floor " << ft << ")";
            const std::string a = parts(mf)[0], b = parts(mt)[0];
            const bool media_side_a = a == "media" || a == "gateway", media_side_b = b == "media" || b == "gateway";
            EXPECT_FALSE((media_side_a && b == "services") || (a == "services" && media_side_b))
                << from << " includes " << to << ": media and the control services meet only on the wire";
        }
    }
}

TEST_F(Floors, InsideTheMediaFrameworkIncludesRunDown)
{
    const std::string fw = "media/framework/";
    int seen = 0;
    for (const auto &[from, tos] : graph->edges) {
        if (from.rfind(fw, 0) != 0 || offTheFloors(from)) continue;
        const std::string sf = parts(from)[2];
        ASSERT_TRUE(kFrameworkFloors.count(sf)) << "media/framework/" << sf << "/ has no floor yet (" << from << ")";
        for (const std::string &to : tos) {
            if (to.rfind(fw, 0) != 0) continue;
            const std::string st = parts(to)[2];
            ASSERT_TRUE(kFrameworkFloors.count(st)) << "media/framework/" << st << "/ has no floor yet (" << to << ")";
            ++seen;
            EXPECT_LE(kFrameworkFloors.at(st), kFrameworkFloors.at(sf)) << from << " includes " << to;
        }
    }
    EXPECT_GT(seen, 100);
}

TEST_F(Floors, NoIncludeLoop)
{
    std::map<std::string, std::set<std::string>> floor_edges;
    for (const auto &e : graph->edges)
        if (!offTheFloors(e.first)) floor_edges.insert(e);
    for (const auto &group : loops(floor_edges)) ADD_FAILURE() << "include loop: " << joined(group);
}

// A header and its source file are one unit ("media/framework/net/tolm_server"):
// what the source file includes, the unit needs as much as its header does.
std::string unitOf(const std::string &rel) { return fs::path(rel).replace_extension().generic_string(); }

TEST_F(Floors, InsideTheMediaFrameworkNoUnitOrFolderLoop)
{
    const std::string fw = "media/framework/";
    std::map<std::string, std::set<std::string>> units, folders;
    for (const auto &[from, tos] : graph->edges) {
        if (from.rfind(fw, 0) != 0 || offTheFloors(from)) continue;
        for (const std::string &to : tos) {
            if (to.rfind(fw, 0) != 0) continue;
            if (unitOf(from) != unitOf(to)) units[unitOf(from)].insert(unitOf(to));
            const std::string sf = parts(from)[2], st = parts(to)[2];
            if (sf != st) folders[sf].insert(st);
        }
    }
    EXPECT_GT(units.size(), 25u);
    for (const auto &group : loops(units)) ADD_FAILURE() << "units that include each other: " << joined(group);
    for (const auto &group : loops(folders))
        ADD_FAILURE() << "framework folders that include each other: " << joined(group);
}

TEST_F(Floors, AServerIncludesNoOtherServer)
{
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto &[from, tos] : graph->edges) {
        if (offTheFloors(from)) continue;
        const std::string mf = moduleOf(from);
        if (mf.empty() || floorOf(mf) != 5) continue;
        for (const std::string &to : tos) {
            const std::string mt = moduleOf(to);
            if (mt.empty() || mt == mf || floorOf(mt) != 5) continue;
            seen.insert({mf, mt});
            EXPECT_TRUE(kServersSharingCode.count({mf, mt})) << from << " includes the other server's " << to;
        }
    }
    // The one pair that shares code is still seen (a stale exception would
    // hide nothing, but would no longer say what the tree is).
    for (const auto &pair : kServersSharingCode)
        EXPECT_TRUE(seen.count(pair)) << pair.first << " no longer includes " << pair.second;
}

TEST_F(Floors, ModulesIncludeEachOtherOneWay)
{
    std::map<std::string, std::set<std::string>> modules;
    for (const auto &[from, tos] : graph->edges) {
        if (offTheFloors(from)) continue;
        const std::string mf = moduleOf(from);
        if (mf.empty()) continue;
        for (const std::string &to : tos) {
            const std::string mt = moduleOf(to);
            if (!mt.empty() && mt != mf) modules[mf].insert(mt);
        }
    }
    EXPECT_GT(modules.size(), 20u);
    for (const auto &group : loops(modules)) ADD_FAILURE() << "modules that include each other: " << joined(group);
}

TEST_F(Floors, TheProtocolLibrariesLinkTheCoreNotTheFramework)
{
    // Every CMake file of a protocol library and of the core names no target
    // of the framework or above.
    const fs::path root = QORV_SOURCE_DIR;
    const std::vector<std::string> above = {"media_framework", "rtsp_client", "vrx", "qorv_test_support"};
    int read = 0;
    for (const std::string &name : kProtocolLibraries) {
        for (const char *dir : {"", "demux", "client"}) {
            const fs::path file = root / "media" / name / dir / "CMakeLists.txt";
            if (!fs::exists(file)) continue;
            ++read;
            std::string code = cmakeCode(file);
            // The tests' own links (qorv_add_tests and the lines after it)
            // are the tests', not the library's.
            code = code.substr(0, code.find("qorv_add_tests"));
            for (const std::string &t : above)
                for (size_t at = code.find(t); at != std::string::npos; at = code.find(t, at + 1)) {
                    const bool left = at == 0 || !(isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_');
                    const size_t end = at + t.size();
                    const bool right = end >= code.size() ||
                                       !(isalnum(static_cast<unsigned char>(code[end])) || code[end] == '_');
                    EXPECT_FALSE(left && right) << fs::relative(file, root).string() << " names " << t;
                }
        }
    }
    EXPECT_GE(read, 8);
}

}  // namespace
