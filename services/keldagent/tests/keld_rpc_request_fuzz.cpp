// Randomized input for what the key agent reads from its local clients:
// request lines of every method, and field texts in both field forms.
//
// A request that decodes must encode (client side) to a line that decodes to
// the same records; a reply built from it must be one JSON object without a
// newline.  Field texts go through the root-key and master-key openers of a
// loaded generator, which must fail cleanly or open.
#include <cstdint>
#include <memory>
#include <string>

#include "keldagent/service/rpc/key_generator.h"
#include "keldagent/service/rpc/rpc_messages.h"
#include "keldagent/utils/keld_cipher.h"
#include "log/log.h"
#include "utils/crypto.h"

namespace {

using namespace keld::rpc;

// Traps instead of using assert(), so a broken rule stops the fuzzer in builds with NDEBUG too.
void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// Set up once in LLVMFuzzerInitialize() and shared by all inputs. The inputs only encrypt, decrypt
// and read the list; they add no keys, so one run does not depend on the one before.
std::unique_ptr<keyGenertor> g_gen;

// Works for request types whose params have Fields. Namespace is left to the caller, since not
// every such type has it.
template <typename Req>
void CheckFields(const Req &a, const Req &b)
{
    check(a.Method == b.Method && a.Id == b.Id);
    check(a.Params.has_value() == b.Params.has_value());
    if (a.Params) check(a.Params->Fields == b.Params->Fields);
}

// Builds both kinds of reply from client-chosen text. The values read back are not compared,
// because bytes that are not UTF-8 come back as U+FFFD.
void CheckReply(const std::string &method, const std::string &id, const std::vector<ConfigurationField> &fields)
{
    std::string out;
    check(EncodeResponse(SuccessResponse(method, id, FieldsResult(fields)), out).ok());
    check(out.find('\n') == std::string::npos);
    rpcResponse back;
    check(DecodeResponse(out, back).ok());
    check(back.Result.has_value() && !back.Error.has_value());
    check(EncodeResponse(ErrorResponse(method, id), out).ok());
    check(DecodeResponse(out, back).ok() && back.Error && back.Error->Code == 1001);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Failed opens are the normal case here, so lower log levels are shut off.
    svc::log::SetLevel(svc::log::kFatal);
    g_gen = std::make_unique<keyGenertor>();
    const std::string c(128, 'c');
    check(g_gen->init(c, std::string(128, 'd'), std::string(128, 'e'), std::string(128, 's')).ok());
    std::string iv(16, 'i');
    std::string cipher;
    // The order matters: init() sets the root key, which encrypts a 32-byte master key, and
    // addMasterKey() opens that again. Without a latest key the encryption check on the raw input
    // below would fail.
    check(g_gen->encrytDataByRootKey(std::string(32, 'm'), iv, cipher).ok());
    check(g_gen->addMasterKey("mk1", cipher, iv, "").ok());
    check(g_gen->setLatestMasterKeyId("mk1").ok());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string line(reinterpret_cast<const char *>(data), size);

    rpcRequestHeader head;
    if (DecodeRequestHeader(line, head).ok()) {
        decprytConfigurationFieldsReq d;
        if (DecodeDecprytConfigurationFieldsReq(line, d).ok()) {
            decprytConfigurationFieldsReq again;
            const std::string enc = EncodeDecprytConfigurationFieldsReq(d);
            // Texts that were not UTF-8 cannot come back byte for byte.
            if (DecodeDecprytConfigurationFieldsReq(enc, again).ok()) CheckFields(d, again);
            if (d.Params) {
                CheckReply(d.Method, d.Id, d.Params->Fields);
                // Each value goes to both openers whatever form it has. The results are dropped,
                // as a refusal is fine and only a crash or sanitizer report counts.
                for (const ConfigurationField &f : d.Params->Fields) {
                    std::string plain;
                    (void)g_gen->openRootKeyField(f.Value, plain);
                    (void)g_gen->decryptDataByMasterKey(f.Value, plain);
                }
            }
        }
        encryptReq e;
        if (DecodeEncryptReq(line, e).ok()) {
            encryptReq again;
            if (DecodeEncryptReq(EncodeEncryptReq(e), again).ok()) {
                CheckFields(e, again);
                check(e.Namespace == again.Namespace);
            }
        }
        getMasterKeyListReq g;
        (void)DecodeGetMasterKeyListReq(line, g);
        std::string out;
        // Method and id come from the input, and a reply must still be encodable around them.
        check(EncodeResponse(SuccessResponse(head.Method, head.Id, MasterKeyListResult(g_gen->masterKeyList())), out).ok());
    }

    // The raw input as field texts.
    std::string plain;
    (void)g_gen->openRootKeyField(line, plain);
    (void)g_gen->decryptDataByMasterKey(line, plain);
    // The prefix names the loaded key, so the fuzzer need not discover its id. Whatever opens must
    // survive being encrypted and opened again.
    if (g_gen->decryptDataByMasterKey("mk1." + line, plain).ok()) {
        std::string sealed;
        std::string opened;
        check(g_gen->encryptDataByMasterKey(plain, sealed).ok());
        check(g_gen->decryptDataByMasterKey(sealed, opened).ok() && opened == plain);
    }
    std::string decoded;
    if (keld::utils::Base64URLDecode(line, decoded).ok()) {
        std::string back;
        // Compares the decoded bytes, not the texts: "YW\r\nI=" decodes, but is encoded again as
        // "YWI=".
        check(keld::utils::Base64URLDecode(keld::utils::Base64URLEncode(decoded), back).ok() && back == decoded);
    }
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    // The cipher texts were made under other keys than those loaded here, so they serve as
    // examples of the field forms. The one that starts with the IV gets its key id from the "mk1."
    // prefix above.
    const std::vector<std::string> seeds = {
        R"({"method":"/v1/keld_agent/decpryt_configuration_fields","id":"1","params":{"fields":[{"key":"a","value":"AAECAwQFBgcICQoLDA0ODw==.6aMqw27HkkMl2sjQ6rso2g==.x"}]}})",
        R"({"method":"/v1/keld_agent/encrypt","id":"2","namespace":"nacos","params":{"fields":[{"key":"k","value":"plain"}]}})",
        R"({"method":"/v1/keld_agent/decrypt","id":"3","params":{"fields":[{"key":"k","value":"mk1.00112233445566778899aabbccddeeff.lg9DFJLyM0LqJFT06tB6EQ=="}]}})",
        R"({"method":"/v1/keld_agent/get_master_key_list","id":"4","params":{"namespace":"config"}})",
        "mk1.00112233445566778899aabbccddeeff.lg9DFJLyM0LqJFT06tB6EQ==",
        "00112233445566778899aabbccddeeff.lg9DFJLyM0LqJFT06tB6EQ==",
        "AAECAwQFBgcICQoLDA0ODw==.6aMqw27HkkMl2sjQ6rso2g==",
    };
    for (const std::string &s : seeds) out->emplace_back(s.begin(), s.end());
    return seeds.size();
}
