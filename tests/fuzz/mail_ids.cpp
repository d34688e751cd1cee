// The ids the back end hands out and reads back (message ids, page tokens, folder ids): an id
// that decodes has exactly one spelling, so it is what encoding its value gives again.
#include "fuzz.hpp"
#include "sidecar/mail/imap_codec.hpp"

using namespace sidecar::mail;

FUZZ_ENTRY {
    const std::string_view id = fuzz::bytes(data, size);
    if (auto bytes = base64url_decode(id))
        FUZZ_CHECK(base64url_encode(*bytes) == id);
    if (auto ref = decode_message_id(id)) {
        FUZZ_CHECK(encode_message_id(*ref) == id);
        FUZZ_CHECK(is_valid_folder_id(ref->folder_id));
    }
    if (auto token = decode_page_token(id))
        FUZZ_CHECK(encode_page_token(*token) == id);
    if (auto name = decode_folder_id(id)) {
        FUZZ_CHECK(encode_folder_id(*name) == id);
        FUZZ_CHECK(name->find_first_of("\r\n", 0) == std::string::npos && name->find('\0') == std::string::npos);
    }
    return 0;
}
