// KeldTools: the operator's command-line tool for the key hierarchy.
//
//   KeldTools -role config -root_key.component1 C1 -root_key.salt SALT -plaintext TEXT
//   KeldTools -role config -root_key.component1 C1 -root_key.salt SALT -ciphertext FIELD
//   KeldTools -role rand [-length N]
//   KeldTools -version        (or -h as the first argument)
//
// With the role "config" it encrypts a text into the root-key field form
// that KeldAgent opens (IV, cipher text and check text, base64url), or opens
// such a field, under the root key derived from component 1, the salt, and
// components 2 and 3 of the deployment (read from the file named by
// -root_key.components_file, the same file the agent reads).  With the role
// "rand" it prints a random string of letters and digits.
//
// Secret values need not stand on the command line: -root_key.component1_file,
// -root_key.salt_file and -plaintext_file name a file to read the value from,
// "-" meaning standard input (one trailing line end is dropped).
//
// Flags are written "-name value", "-name=value" or with "--".  The result,
// or one line beginning "error happened:", goes to standard output.  Exit
// status: 0 on success, 1 when the work failed, 2 for a usage error.
//
// Thread: single-threaded.
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "keldagent/service/rpc/key_generator.h"
#include "keldagent/service/rpc/root_key_components.h"
#include "keldagent/utils/keld_cipher.h"
#include "utils/crypto.h"

namespace {

using svc::Error;
using svc::Errorf;

const char *const kVersion = "1.0.0.20200605";
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kAlphabetSize = sizeof(kAlphabet) - 1;
constexpr long long kMaxRandLength = 1 << 20;
constexpr size_t kMaxSecretInput = 1 << 20;

enum ExitStatus { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

struct Flags {
    bool version = false;
    std::string role;
    std::string component1;
    std::string salt;
    std::string plaintext;
    std::string ciphertext;
    long long length = 24;
    std::string component1File;
    std::string saltFile;
    std::string plaintextFile;
    std::string componentsFile = keld::rpc::kDefaultRootKeyComponentsFile;
    std::map<std::string, bool> given;  // flags that appeared
};

void Wipe(std::string &s)
{
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

int PrintError(const std::string &text, int status = kExitFailed)
{
    printf("error happened: %s\n", text.c_str());
    return status;
}

bool ParseBool(const std::string &v, bool *out)
{
    static const char *const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char *const no[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (const char *y : yes) {
        if (v == y) return *out = true, true;
    }
    for (const char *n : no) {
        if (v == n) return *out = false, true;
    }
    return false;
}

bool ParseInt(const std::string &v, long long *out)
{
    if (v.empty()) return false;
    errno = 0;
    char *end = nullptr;
    const long long n = strtoll(v.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    *out = n;
    return true;
}

// Flag parsing stops at the first argument that is not a flag, or after
// "--"; such arguments are refused, since a value split by the shell would
// otherwise be cut short without notice.  The texts of values never appear
// in an error.
Error ParseFlags(const std::vector<std::string> &args, Flags &f)
{
    std::map<std::string, std::string *> texts = {
        {"role", &f.role},
        {"root_key.component1", &f.component1},
        {"root_key.salt", &f.salt},
        {"plaintext", &f.plaintext},
        {"ciphertext", &f.ciphertext},
        {"root_key.component1_file", &f.component1File},
        {"root_key.salt_file", &f.saltFile},
        {"plaintext_file", &f.plaintextFile},
        {"root_key.components_file", &f.componentsFile},
    };
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string &s = args[i];
        if (s.size() < 2 || s[0] != '-') break;
        size_t minuses = 1;
        if (s[1] == '-') {
            minuses = 2;
            if (s.size() == 2) {
                ++i;
                break;
            }
        }
        std::string name = s.substr(minuses);
        if (name.empty() || name[0] == '-' || name[0] == '=') return Error::New("bad flag syntax");
        bool hasValue = false;
        std::string value;
        const size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name == "version") {
            bool b = true;
            if (hasValue && !ParseBool(value, &b)) return Error::New("invalid boolean value for flag -version");
            f.version = b;
            f.given[name] = true;
            continue;
        }
        const bool isLength = name == "length";
        auto text = texts.find(name);
        if (!isLength && text == texts.end()) {
            if (name == "h" || name == "help") return Error::New("flag: help requested");
            return Errorf("flag provided but not defined: -%s", name.c_str());
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return Errorf("flag needs an argument: -%s", name.c_str());
            value = args[++i];
        }
        if (isLength) {
            if (!ParseInt(value, &f.length)) return Errorf("invalid value \"%s\" for flag -length: parse error", value.c_str());
        } else {
            *text->second = value;
        }
        f.given[name] = true;
        Wipe(value);
    }
    if (i < args.size()) return Error::New("unexpected argument after the flags");
    return Error();
}

Error ReadSecret(const std::string &path, std::string &out)
{
    out.clear();
    FILE *fp = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (fp == nullptr) return Errorf("open %s: %s", path.c_str(), strerror(errno));
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
        out.append(buf, n);
        if (out.size() > kMaxSecretInput) break;
    }
    const bool bad = ferror(fp) != 0;
    if (fp != stdin) fclose(fp);
    OPENSSL_cleanse(buf, sizeof(buf));
    if (bad) {
        Wipe(out);
        return Errorf("read %s failed", path == "-" ? "standard input" : path.c_str());
    }
    if (out.size() > kMaxSecretInput) {
        Wipe(out);
        return Errorf("%s holds more than %zu bytes", path == "-" ? "standard input" : path.c_str(), kMaxSecretInput);
    }
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
        if (!out.empty() && out.back() == '\r') out.pop_back();
    }
    return Error();
}

// Takes the value of `name` from its "_file" twin when that one is given.
Error ResolveSecret(Flags &f, const std::string &name, std::string &value, const std::string &file, int *stdinUses)
{
    const std::string fileFlag = name + "_file";
    if (!f.given.count(fileFlag)) return Error();
    if (f.given.count(name)) return Errorf("-%s and -%s are both given", name.c_str(), fileFlag.c_str());
    if (file == "-" && ++*stdinUses > 1) return Error::New("only one value can be read from standard input");
    return ReadSecret(file, value);
}

Error genRandString(long long n, std::string &out)
{
    out.clear();
    out.reserve(size_t(n));
    // Rejection sampling keeps every character equally likely: bytes of 248
    // or more (248 = 4 * 62) are drawn again.
    constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;
    while (out.size() < size_t(n)) {
        std::string bytes;
        Error err = svc::utils::GenRandStringBytes(size_t(n) - out.size() + 16, bytes);
        if (err.failed()) return err;
        for (unsigned char b : bytes) {
            if (out.size() == size_t(n)) break;
            if (b >= kLimit) continue;
            const unsigned v = b % kAlphabetSize;
            if (v >= kAlphabetSize) return Error::New("rand failed");
            out += kAlphabet[v];
        }
    }
    return Error();
}

Error genAESIV(std::string &iv)
{
    Error err = genRandString(16, iv);
    if (err.failed()) return err;
    if (iv.size() != 16) return Error::New("invalid iv");
    return Error();
}

int encryptConfigField(const keld::rpc::keyGenertor &gen, const std::string &plain)
{
    std::string iv;
    Error err = genAESIV(iv);
    if (err.failed()) return PrintError(err.text());
    std::string cipher;
    err = gen.encrytDataByRootKey(plain, iv, cipher);
    if (err.failed()) return PrintError(err.text());
    printf("%s.%s.%s\n", keld::utils::Base64URLEncode(iv).c_str(), keld::utils::Base64URLEncode(cipher).c_str(),
           keld::rpc::RootKeyCheckText(plain).c_str());
    return kExitOk;
}

int decryptConfigField(const keld::rpc::keyGenertor &gen, const std::string &text)
{
    using keld::rpc::RootKeyFieldStep;
    std::string plain;
    const keld::rpc::RootKeyFieldResult r = gen.openRootKeyField(text, plain);
    switch (r.step) {
    case RootKeyFieldStep::Ok:
        break;
    case RootKeyFieldStep::TooFewParts:
        return PrintError("invalid ciphertext");
    case RootKeyFieldStep::DecodeIV:
        return PrintError("base64 decoding iv failed, error: " + r.cause.text());
    case RootKeyFieldStep::DecodeData:
        return PrintError("base64 decoding data failed, error: " + r.cause.text());
    case RootKeyFieldStep::Decrypt:
        return PrintError("decrypt failed, error: " + r.cause.text());
    case RootKeyFieldStep::VerificationFailed:
        return PrintError("decrypt failed, error: verification failed");
    }
    fwrite(plain.data(), 1, plain.size(), stdout);
    fputc('\n', stdout);
    Wipe(plain);
    return kExitOk;
}

int runConfig(Flags &f)
{
    int stdinUses = 0;
    Error err = ResolveSecret(f, "root_key.component1", f.component1, f.component1File, &stdinUses);
    if (err.ok()) err = ResolveSecret(f, "root_key.salt", f.salt, f.saltFile, &stdinUses);
    if (err.ok()) err = ResolveSecret(f, "plaintext", f.plaintext, f.plaintextFile, &stdinUses);
    if (err.failed()) return PrintError(err.text(), kExitUsage);
    if (f.plaintext.empty() && f.ciphertext.empty()) return kExitUsage;  // nothing to do

    if (f.component1.size() != keld::rpc::kRootKeyComponentSize || f.salt.size() != keld::rpc::kRootKeyComponentSize) {
        return PrintError("invalid size of root key componet");
    }
    std::string component2;
    std::string component3;
    err = keld::rpc::LoadRootKeyComponents(f.componentsFile, component2, component3);
    if (err.failed()) return PrintError(err.text());
    keld::rpc::keyGenertor gen;
    err = gen.init(f.component1, component2, component3, f.salt);
    Wipe(component2);
    Wipe(component3);
    if (err.failed()) return PrintError(err.text());
    if (!f.plaintext.empty()) return encryptConfigField(gen, f.plaintext);
    return decryptConfigField(gen, f.ciphertext);
}

int runRand(const Flags &f)
{
    if (f.length < 0 || f.length > kMaxRandLength) {
        return PrintError("invalid length " + std::to_string(f.length), kExitUsage);
    }
    std::string text;
    Error err = genRandString(f.length, text);
    if (err.failed()) return PrintError(err.text());
    printf("%s\n", text.c_str());
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && args[0] == "-h") {
        printf("%s\n", kVersion);
        return kExitOk;
    }
    Flags flags;
    Error err = ParseFlags(args, flags);
    for (std::string &a : args) Wipe(a);
    if (err.failed()) return PrintError(err.text(), kExitUsage);
    if (flags.version) {
        printf("%s\n", kVersion);
        return kExitOk;
    }
    int status = kExitUsage;
    if (flags.role == "config") {
        status = runConfig(flags);
    } else if (flags.role == "rand") {
        status = runRand(flags);
    } else {
        status = PrintError("bad usage", kExitUsage);
    }
    Wipe(flags.component1);
    Wipe(flags.salt);
    Wipe(flags.plaintext);
    fflush(stdout);
    return status;
}
