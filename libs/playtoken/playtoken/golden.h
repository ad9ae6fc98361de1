// Golden tokens: HS256 JWTs and short tokens exactly as the signers of both
// families made them before they shared the token library (the media
// framework's libjwt code, the control services' own HMAC code, the
// playback service and the URL scheduler, which sign through the latter),
// with fixed keys and claims and no time of signing.  The library's tests,
// the media framework's and the service framework's all run this table, so
// a drift on either side fails its own tests.
//
// Test data only (header-only, nothing here is linked into a server).
#pragma once

namespace playtoken::golden {

inline constexpr char kStreamSecret[] = "golden-stream-secret";
inline constexpr char kInterfaceSecret[] = "golden-interface-secret";

struct Golden {
    const char *origin;
    const char *key;
    const char *claims;  // as given to the signer
    const char *token;   // what it made
};

// Recorded with fixed keys and claims; none carries a time of signing.
inline constexpr Golden kGolden[] = {
    {"media generate_jwt_token", "golden-stream-secret",
     R"({"qorvExp":"2030-01-02T03:04:05+08:00","qorvIat":"2030-01-02T03:02:05+08:00","qorvIss":"playhub"})",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJxb3J2RXhwIjoiMjAzMC0wMS0wMlQwMzowNDowNSswODowMCIsInFvcnZJYXQiOiIyMDMwLTAx"
     "LTAyVDAzOjAyOjA1KzA4OjAwIiwicW9ydklzcyI6InBsYXlodWIifQ.sF65ZK_XFkq-CUgI_vgTsQpt-vy-qdyVQlkRsuiZ4q8"},
    {"media generate_jwt_token", "golden-stream-secret",
     R"({"device_id":"DEV\/01 \u00e9\u4e2d","channel_id":3,"expire_time":1893456000,"stream_type":1,"access_mode":"tcp","link_key":"lk\"q\\","user_id":"u1","tenant_id":"t1"})",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJhY2Nlc3NfbW9kZSI6InRjcCIsImNoYW5uZWxfaWQiOjMsImRldmljZV9pZCI6IkRFVi8wMSDDq"
     "eS4rSIsImV4cGlyZV90aW1lIjoxODkzNDU2MDAwLCJsaW5rX2tleSI6ImxrXCJxXFwiLCJzdHJlYW1fdHlwZSI6MSwidGVuYW50X2lkIjoidDEiLCJ1"
     "c2VyX2lkIjoidTEifQ.iXENUTCeoao_E1K9DHmUmPkc94FuuCQtBdGKHMIoncs"},
    {"media generate_jwt_token", "golden-stream-secret",
     R"({"z":1,"a":[1,2,{"b":null,"a":true}],"m":-5,"tab":"a\tb\u0001"})",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJhIjpbMSwyLHsiYSI6dHJ1ZSwiYiI6bnVsbH1dLCJtIjotNSwidGFiIjoiYVx0Ylx1MDAwMSIsIn"
     "oiOjF9.EasOIBw1IoIDoZjmrQ-UZCd-Xh2_zmyT5qJlxld1oiI"},
    {"services JwtCreateToken", "golden-interface-secret",
     R"({"qorvExp":"2030-01-02T03:04:05+08:00","qorvIat":"2030-01-02T03:02:05+08:00","qorvIss":"urlsmith"})",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJxb3J2RXhwIjoiMjAzMC0wMS0wMlQwMzowNDowNSswODowMCIsInFvcnZJYXQiOiIyMDMwLTAx"
     "LTAyVDAzOjAyOjA1KzA4OjAwIiwicW9ydklzcyI6InVybHNtaXRoIn0.LJYdixH5qJGgw6BnqUKahIPgdJM8QOrydBKpyY4I14I"},
    {"playback service JWT play token", "golden-interface-secret",
     R"({"device_id":"DEV/01 é中","channel_id":"3","expire_time":"2030-01-02T03:04:05+08:00","user_id":"u1","tenant_id":"t1","url_once":"true","start_time":"20300101000000","end_time":"20300101010000","record_type":"all"})",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJjaGFubmVsX2lkIjoiMyIsImRldmljZV9pZCI6IkRFVi8wMSDDqeS4rSIsImVuZF90aW1lIjoiM"
     "jAzMDAxMDEwMTAwMDAiLCJleHBpcmVfdGltZSI6IjIwMzAtMDEtMDJUMDM6MDQ6MDUrMDg6MDAiLCJyZWNvcmRfdHlwZSI6ImFsbCIsInN0YXJ0X3Rp"
     "bWUiOiIyMDMwMDEwMTAwMDAwMCIsInRlbmFudF9pZCI6InQxIiwidXJsX29uY2UiOiJ0cnVlIiwidXNlcl9pZCI6InUxIn0.tNhiG-vnJ7jn8ifknWR"
     "AY54zEwpC_jrK4Xp_N9IudYI"},
    {"URL scheduler media JWT", "golden-interface-secret",
     R"({"device_id":"DEV01","channel_id":3,"expire_time":1893456000,"stream_type":1,"inner_addr":"10.0.0.1:7000","access_mode":"tcp","play_mode":"live","tenant_id":"t","user_id":"u","link_key":"k","play_type":"live"})",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJhY2Nlc3NfbW9kZSI6InRjcCIsImNoYW5uZWxfaWQiOjMsImRldmljZV9pZCI6IkRFVjAxIiwiZ"
     "XhwaXJlX3RpbWUiOjE4OTM0NTYwMDAsImlubmVyX2FkZHIiOiIxMC4wLjAuMTo3MDAwIiwibGlua19rZXkiOiJrIiwicGxheV9tb2RlIjoibGl2ZSIs"
     "InBsYXlfdHlwZSI6ImxpdmUiLCJzdHJlYW1fdHlwZSI6MSwidGVuYW50X2lkIjoidCIsInVzZXJfaWQiOiJ1In0.DN-zZPTNO2ydr5dVGwtO6QL0yla"
     "pmc1qZOyXtxgrWgs"},
};

// Short tokens of both families over one signed part: the media framework's
// token, and the control services' full hex HMAC (which they cut to 20).
inline constexpr char kSignedPart[] = "0123456789abcdef0123456789abcdef_1893456000_";
inline constexpr char kMediaShort[] = "0123456789abcdef0123456789abcdef_1893456000_98ce54b00163da0b228e";
inline constexpr char kServicesHex[] = "98ce54b00163da0b228e73f3e23582a481cdcf77a50cd006fbf9c6655ba20240";

}  // namespace playtoken::golden
