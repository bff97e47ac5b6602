// SPDX-License-Identifier: Apache-2.0
// SHA-256 (FIPS 180-4), HMAC-SHA256 (RFC 2104) and the device's login texts.
// The device secret is only ever used as an HMAC key: never logged, never sent.
#include "core_auth.h"

#include <cstring>
#include <initializer_list>

#include "core_string.h"

namespace {

// Computes SHA-256 over data given in pieces, builds HMAC-SHA256 on it and uses that to sign the
// device's login texts. A hash runs init, starts, any number of updates, finish, then free; the
// context carries the chaining state, the byte count and the unfinished block between calls. The
// login functions format a text to sign with _build, turn it into 64 hex characters with _sign,
// release it and hand the caller a newly built text. This table holds the SHA-256 round constants,
// one for each round of _sha256_block.
const uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; the calls here use
// 2 to 25.
inline uint32_t _rotr(uint32_t x, unsigned n) {
    return (x >> n) | (x << (32 - n));
}

// Mixes one 64-byte block into ctx->state. It touches neither total nor buffer, so the callers do
// the counting and buffering, and block may be ctx->buffer itself or the caller's input.
void _sha256_block(core_sha256_context_t *ctx, const uint8_t block[64]) {
    uint32_t w[64];
    for (size_t i = 0; i < 16; i++) {
        // Words are read big-endian byte by byte, which gives the same result on any host byte
        // order and needs no alignment: bytes 01 02 03 04 become 0x01020304.
        w[i] = (static_cast<uint32_t>(block[i * 4]) << 24) | (static_cast<uint32_t>(block[i * 4 + 1]) << 16) |
               (static_cast<uint32_t>(block[i * 4 + 2]) << 8) | static_cast<uint32_t>(block[i * 4 + 3]);
    }
    // Each further word depends on words 2, 7, 15 and 16 places back, so the schedule has to be
    // filled in ascending order. The additions rely on unsigned wrap-around modulo 2^32.
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = _rotr(w[i - 15], 7) ^ _rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = _rotr(w[i - 2], 17) ^ _rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
    for (int i = 0; i < 64; i++) {
        uint32_t s1 = _rotr(e, 6) ^ _rotr(e, 11) ^ _rotr(e, 25);
        // Each bit of e picks the bit of f (1) or of g (0); maj below takes the value that at
        // least two of a, b and c share.
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = h + s1 + ch + kK[i] + w[i];
        uint32_t s0 = _rotr(a, 2) ^ _rotr(a, 13) ^ _rotr(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = s0 + maj;
        // The shift runs from h down to a so that each variable is copied before it is
        // overwritten. e takes the old d plus t1, so it must be set before d receives c.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added to the earlier state rather than replacing it, which chains
    // every block to the ones before.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    ctx->state[5] += f;
    ctx->state[6] += g;
    ctx->state[7] += h;
}

// Builds a text from a template; null arguments become empty strings.
int32_t _build(const vuro_sysdep_portfile_t *sysdep, char **dest, const char *fmt,
               std::initializer_list<const char *> args, const char *module_name) {
    // Room for eight arguments with no check on the count: a longer list would write past the
    // array. The longest one in use, the full client id, has six.
    const char *list[8] = {nullptr};
    uint8_t n = 0;
    for (const char *a : args) {
        list[n++] = a;
    }
    return core_sprintf(sysdep, dest, fmt, list, n, module_name);
}

// Clears the caller's pointer after freeing, so a second call on the same variable does nothing.
void _release(const vuro_sysdep_portfile_t *sysdep, char **text) {
    if (*text != nullptr) {
        sysdep->core_sysdep_free(*text);
        *text = nullptr;
    }
}

// Upper-case hex HMAC-SHA256 of text under the secret, 64 characters (no terminator written).
void _sign(const char *text, const char *secret, char out[64]) {
    // Binary digest, wiped once its hex form is in out. Both text and secret must be non-null, as
    // strlen reads them; the callers check the secret and pass a text that was built successfully.
    uint8_t digest[32] = {0};
    core_hmac_sha256(reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(std::strlen(text)),
                     reinterpret_cast<const uint8_t *>(secret), static_cast<uint32_t>(std::strlen(secret)),
                     digest);
    core_hex2str(digest, 32, out, 0);
    std::memset(digest, 0, sizeof(digest));
}

}  // namespace

extern "C" {

void core_sha256_init(core_sha256_context_t *ctx) {
    if (ctx != nullptr) {
        std::memset(ctx, 0, sizeof(*ctx));
    }
}

// Must run before the first update, and again before a context is reused after finish. The buffer
// needs no clearing here: with a zero count, its bytes are written before they are read.
void core_sha256_starts(core_sha256_context_t *ctx) {
    if (ctx == nullptr) {
        return;
    }
    static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    std::memcpy(ctx->state, kInit, sizeof(kInit));
}

// Whole blocks are hashed straight from the input; only a remainder under 64 bytes is kept in the
// buffer for the next call. Splitting a message over several calls therefore gives the same digest
// as one call.
void core_sha256_update(core_sha256_context_t *ctx, const uint8_t *input, uint32_t ilen) {
    if (ctx == nullptr || input == nullptr || ilen == 0) {
        return;
    }
    // Bytes already waiting in the buffer, taken from the count before it grows. With 70 bytes
    // hashed so far, left is 6 and fill is 58; a further 100 bytes then complete that block and
    // leave 42 at the start of the buffer.
    uint32_t left = ctx->total[0] & 0x3F;
    uint32_t fill = 64 - left;
    ctx->total[0] += ilen;
    // A sum smaller than what was added means the low word wrapped, so carry one into the high
    // word.
    if (ctx->total[0] < ilen) {
        ctx->total[1]++;
    }
    if (left != 0 && ilen >= fill) {
        std::memcpy(ctx->buffer + left, input, fill);
        _sha256_block(ctx, ctx->buffer);
        input += fill;
        ilen -= fill;
        left = 0;
    }
    while (ilen >= 64) {
        _sha256_block(ctx, input);
        input += 64;
        ilen -= 64;
    }
    if (ilen > 0) {
        // left is still non-zero here only when the input was too short to complete the waiting
        // block; the bytes are then appended after those already there.
        std::memcpy(ctx->buffer + left, input, ilen);
    }
}

// Pads the message with 0x80, zeros and its 64-bit length in bits, then writes the state
// big-endian. The padding overwrites the buffer and the state moves on, so the context needs
// starts before another message.
void core_sha256_finish(core_sha256_context_t *ctx, uint8_t output[32]) {
    if (ctx == nullptr || output == nullptr) {
        return;
    }
    uint32_t used = ctx->total[0] & 0x3F;
    // Bytes to bits is a shift by 3 across both words; the top three bits of the low word move
    // into the high one. 2^29 bytes give high 1 and low 0.
    uint32_t high = (ctx->total[0] >> 29) | (ctx->total[1] << 3);
    uint32_t low = ctx->total[0] << 3;
    ctx->buffer[used++] = 0x80;
    // The length needs the last 8 bytes of a block. With 55 bytes waiting, the marker makes 56 and
    // the length still fits; with 56 it makes 57, so this block is zero-filled and hashed, and the
    // length goes into an extra one.
    if (used > 56) {
        std::memset(ctx->buffer + used, 0, 64 - used);
        _sha256_block(ctx, ctx->buffer);
        used = 0;
    }
    std::memset(ctx->buffer + used, 0, 56 - used);
    for (int i = 0; i < 4; i++) {
        ctx->buffer[56 + i] = static_cast<uint8_t>(high >> (24 - 8 * i));
        ctx->buffer[60 + i] = static_cast<uint8_t>(low >> (24 - 8 * i));
    }
    _sha256_block(ctx, ctx->buffer);
    for (int i = 0; i < 8; i++) {
        for (int j = 0; j < 4; j++) {
            output[i * 4 + j] = static_cast<uint8_t>(ctx->state[i] >> (24 - 8 * j));
        }
    }
}

void core_sha256_free(core_sha256_context_t *ctx) {
    if (ctx == nullptr) {
        return;
    }
    // Writes through a volatile pointer must be carried out, whereas a plain memset of a context
    // about to go out of use could be optimised away.
    volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(ctx);
    for (size_t i = 0; i < sizeof(*ctx); i++) {
        p[i] = 0;
    }
}

void core_sha256(const uint8_t *input, uint32_t ilen, uint8_t output[32]) {
    core_sha256_context_t ctx;
    core_sha256_init(&ctx);
    core_sha256_starts(&ctx);
    core_sha256_update(&ctx, input, ilen);
    core_sha256_finish(&ctx, output);
    core_sha256_free(&ctx);
}

// Hashes the inner pad and the message, then the outer pad and that inner digest. An empty message
// is valid as long as msg is not null. When an argument is rejected, output is left as it was.
void core_hmac_sha256(const uint8_t *msg, uint32_t msg_len, const uint8_t *key, uint32_t key_len,
                      uint8_t output[32]) {
    if (msg == nullptr || key == nullptr || output == nullptr || key_len > CORE_SHA256_BLOCK_LENGTH) {
        return;
    }
    // The zero fill pads a key shorter than 64 bytes to a full block, as HMAC requires.
    uint8_t ipad[64] = {0};
    uint8_t opad[64] = {0};
    std::memcpy(ipad, key, key_len);
    std::memcpy(opad, key, key_len);
    for (int i = 0; i < 64; i++) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5c;
    }
    uint8_t inner[32];
    core_sha256_context_t ctx;
    core_sha256_init(&ctx);
    core_sha256_starts(&ctx);
    core_sha256_update(&ctx, ipad, 64);
    core_sha256_update(&ctx, msg, msg_len);
    core_sha256_finish(&ctx, inner);
    // The same context serves the outer hash; starting it again drops the inner hash's state and
    // count.
    core_sha256_init(&ctx);
    core_sha256_starts(&ctx);
    core_sha256_update(&ctx, opad, 64);
    core_sha256_update(&ctx, inner, 32);
    core_sha256_finish(&ctx, output);
    // The pads are the key in thin disguise: wipe them.
    core_sha256_free(&ctx);
    volatile uint8_t *vi = ipad;
    volatile uint8_t *vo = opad;
    for (int i = 0; i < 64; i++) {
        vi[i] = 0;
        vo[i] = 0;
    }
}

int32_t core_auth_mqtt_username(const vuro_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                                const char *device_name, const char *module_name) {
    if (sysdep == nullptr || dest == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    // The device name comes first, the reverse of the parameter order: product key "pk" and device
    // "dev" give "dev&pk".
    return _build(sysdep, dest, "%s&%s", {device_name, product_key}, module_name);
}

// Signs the client id, names and timestamp, and returns the signature as a text the caller must
// free with the port's free function. bare_clientid must be the value given to
// core_auth_mqtt_clientid, because the signed text repeats the part of the client id before its
// first "|", which is empty in the bare form.
int32_t core_auth_mqtt_password(const vuro_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                                const char *device_name, const char *device_secret, uint8_t bare_clientid,
                                const char *module_name) {
    if (sysdep == nullptr || dest == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (device_secret == nullptr) {
        return VURO_STATE_USER_INPUT_MISSING_DEVICE_SECRET;
    }
    char *sign_text = nullptr;
    int32_t res =
        (bare_clientid == 1)
            ? _build(sysdep, &sign_text, "clientIddeviceName%sproductKey%stimestamp%s",
                     {device_name, product_key, CORE_AUTH_TIMESTAMP_VALUE}, module_name)
            : _build(sysdep, &sign_text, "clientId%s.%sdeviceName%sproductKey%stimestamp%s",
                     {product_key, device_name, device_name, product_key, CORE_AUTH_TIMESTAMP_VALUE},
                     module_name);
    if (res != 0) {
        return res;
    }
    auto *password = static_cast<char *>(sysdep->core_sysdep_malloc(CORE_AUTH_SIGN_LEN + 1, module_name));
    if (password == nullptr) {
        _release(sysdep, &sign_text);
        *dest = nullptr;
        return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    }
    // _sign writes no terminator; the cleared last byte ends the string.
    std::memset(password, 0, CORE_AUTH_SIGN_LEN + 1);
    _sign(sign_text, device_secret, password);
    _release(sysdep, &sign_text);
    *dest = password;
    return VURO_STATE_SUCCESS;
}

int32_t core_auth_mqtt_clientid(const vuro_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                                const char *device_name, const char *secure_mode, const char *extend_clientid,
                                uint8_t bare_clientid, const char *module_name) {
    if (sysdep == nullptr || dest == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    // Only the value 1 selects the bare form, which starts directly with "|"; any other value puts
    // "product.device" in front. The timestamp is the same constant that the password signs.
    if (bare_clientid == 1) {
        return _build(sysdep, dest, "|timestamp=%s,_ss=1,_v=%s,securemode=%s,signmethod=hmacsha256,ext=3,%s|",
                      {CORE_AUTH_TIMESTAMP_VALUE, CORE_AUTH_SDK_VERSION, secure_mode, extend_clientid},
                      module_name);
    }
    return _build(sysdep, dest,
                  "%s.%s|timestamp=%s,_ss=1,_v=%s,securemode=%s,signmethod=hmacsha256,ext=3,%s|",
                  {product_key, device_name, CORE_AUTH_TIMESTAMP_VALUE, CORE_AUTH_SDK_VERSION, secure_mode,
                   extend_clientid},
                  module_name);
}

// Produces the identity as an allocated text the caller owns, and the key as 64 hex characters in
// the caller's array. The signed text differs from the identity: it starts with "id" and holds
// only the names and the timestamp.
int32_t core_auth_tls_psk(const vuro_sysdep_portfile_t *sysdep, char **psk_id, char psk[65],
                          const char *product_key, const char *device_name, const char *device_secret,
                          const char *module_name) {
    if (sysdep == nullptr || psk_id == nullptr || psk == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (device_secret == nullptr) {
        return VURO_STATE_USER_INPUT_MISSING_DEVICE_SECRET;
    }
    // Kept in a local until both texts are built, so a failure of the second one frees it and
    // leaves *psk_id untouched.
    char *id = nullptr;
    int32_t res = _build(sysdep, &id, "%s|%s|%s&%s|%s",
                         {"devicename", "hmacsha256", product_key, device_name, CORE_AUTH_TIMESTAMP_VALUE},
                         module_name);
    if (res != 0) {
        return res;
    }
    char *sign_text = nullptr;
    res = _build(sysdep, &sign_text, "id%s&%stimestamp%s",
                 {product_key, device_name, CORE_AUTH_TIMESTAMP_VALUE}, module_name);
    if (res != 0) {
        _release(sysdep, &id);
        return res;
    }
    _sign(sign_text, device_secret, psk);
    *psk_id = id;
    _release(sysdep, &sign_text);
    return VURO_STATE_SUCCESS;
}

// Builds the JSON login body. Unlike the MQTT password, the signed text has no timestamp, and the
// body carries no timestamp field either.
int32_t core_auth_http_body(const vuro_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                            const char *device_name, const char *device_secret, const char *module_name) {
    if (sysdep == nullptr || dest == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (device_secret == nullptr) {
        return VURO_STATE_USER_INPUT_MISSING_DEVICE_SECRET;
    }
    char *sign_text = nullptr;
    int32_t res = _build(sysdep, &sign_text, "clientId%s.%sdeviceName%sproductKey%s",
                         {product_key, device_name, device_name, product_key}, module_name);
    if (res != 0) {
        return res;
    }
    // Zeroed with one spare byte, so the signature is a terminated string when it is passed on as
    // a template argument.
    char signature[CORE_AUTH_SIGN_LEN + 1] = {0};
    _sign(sign_text, device_secret, signature);
    _release(sysdep, &sign_text);
    res = _build(sysdep, dest,
                 "{\"clientId\":\"%s.%s\",\"signmethod\":\"hmacsha256\",\"deviceName\":\"%s\","
                 "\"productKey\":\"%s\",\"sign\":\"%s\"}",
                 {product_key, device_name, device_name, product_key, signature}, module_name);
    return res;
}

}  // extern "C"
