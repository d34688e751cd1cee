/*
 * Parses a raw message once, in the constructor, and keeps the resulting GMime tree for the
 * object's lifetime. The accessors read from that tree and return copies in standard strings and
 * containers, so tests hold no GMime pointers. Header, subject and address lookups ask the message
 * itself, while body text and attachments come from a depth-first walk over the MIME parts that
 * decodes what it picks. Absent headers, names and parts come back empty.
 */
#pragma once
// Reads a composed message back with GMime, so tests check what a mail reader would see.
#include <gmime/gmime.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sidecar::testing {

// The bytes are the content after transfer decoding, so they compare directly with what was
// attached; encoding names how they travelled, for instance base64.
struct ParsedPart {
    std::string type, filename, encoding, bytes;
    std::map<std::string, std::string> params;
};

class ParsedMessage {
  public:
    explicit ParsedMessage(const std::string& mime) {
        // A function-local static runs g_mime_init once per process, on the first construction and
        // before the other GMime calls here.
        static bool once = (g_mime_init(), true);
        (void)once;
        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(mime.data(), mime.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        msg_ = g_mime_parser_construct_message(parser, nullptr);
        // Both references are dropped before the null check, because the destructor does not run
        // when a constructor throws.
        g_object_unref(parser);
        g_object_unref(stream);
        if (!msg_) throw std::runtime_error("GMime could not parse the message");
    }
    ~ParsedMessage() { g_object_unref(msg_); }
    // The object owns one reference to the message; a copied pointer would be unreferenced twice.
    ParsedMessage(const ParsedMessage&) = delete;
    ParsedMessage& operator=(const ParsedMessage&) = delete;

    std::string header(const char* name) const {
        const char* v = g_mime_object_get_header(GMIME_OBJECT(msg_), name);
        if (!v) return {};
        std::string s = v;
        // Only leading spaces are stripped, so "  Bob" gives "Bob". A value of nothing but spaces
        // gives the same empty string as a missing header.
        auto b = s.find_first_not_of(' ');
        return b == std::string::npos ? std::string() : s.substr(b);
    }
    std::string subject() const {
        const char* s = g_mime_message_get_subject(msg_);
        return s ? s : "";
    }
    std::string message_id() const {
        const char* s = g_mime_message_get_message_id(msg_);
        return s ? s : "";
    }
    // Each pair is the display name and the bare address, in header order; the name is empty when
    // the header gives none.
    std::vector<std::pair<std::string, std::string>> addresses(const char* field) const {
        std::string raw = header(field);
        std::vector<std::pair<std::string, std::string>> out;
        InternetAddressList* list = internet_address_list_parse(nullptr, raw.c_str());
        if (!list) return out;
        for (int i = 0; i < internet_address_list_length(list); ++i) {
            InternetAddress* a = internet_address_list_get_address(list, i);
            const char* name = internet_address_get_name(a);
            out.emplace_back(name ? name : "", internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
        }
        g_object_unref(list);
        return out;
    }
    std::string top_type() const { return type_of(g_mime_message_get_mime_part(msg_)); }
    // Lists direct children only, without descending into nested multiparts; a message whose top
    // part is not a multipart gives an empty list.
    std::vector<std::string> child_types() const {
        std::vector<std::string> out;
        GMimeObject* top = g_mime_message_get_mime_part(msg_);
        if (!GMIME_IS_MULTIPART(top)) return out;
        for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(top)); ++i)
            out.push_back(type_of(g_mime_multipart_get_part(GMIME_MULTIPART(top), i)));
        return out;
    }
    // The decoded content of the first body part of this type that is not an attachment.
    std::string text_of(const std::string& type) const {
        std::string found;
        // The walk cannot be stopped early, so this flag makes later matches no-ops. Testing found
        // for emptiness would not do, since the first match may itself be empty.
        bool done = false;
        walk(g_mime_message_get_mime_part(msg_), [&](GMimeObject* o) {
            if (done || !GMIME_IS_PART(o) || type_of(o) != type || g_mime_part_is_attachment(GMIME_PART(o))) return;
            found = decoded(GMIME_PART(o));
            done = true;
        });
        return found;
    }
    std::vector<ParsedPart> attachments() const {
        std::vector<ParsedPart> out;
        walk(g_mime_message_get_mime_part(msg_), [&](GMimeObject* o) {
            if (!GMIME_IS_PART(o) || !g_mime_part_is_attachment(GMIME_PART(o))) return;
            ParsedPart p;
            p.type = type_of(o);
            const char* fn = g_mime_part_get_filename(GMIME_PART(o));
            p.filename = fn ? fn : "";
            p.encoding = g_mime_content_encoding_to_string(g_mime_part_get_content_encoding(GMIME_PART(o)));
            GMimeParamList* params = g_mime_content_type_get_parameters(g_mime_object_get_content_type(o));
            for (int i = 0; i < g_mime_param_list_length(params); ++i) {
                GMimeParam* prm = g_mime_param_list_get_parameter_at(params, i);
                p.params[g_mime_param_get_name(prm)] = g_mime_param_get_value(prm);
            }
            p.bytes = decoded(GMIME_PART(o));
            out.push_back(std::move(p));
        });
        return out;
    }

  private:
    // Visits a container before its children and siblings in order, which is what makes "first" in
    // text_of mean first in the message.
    template <class F> static void walk(GMimeObject* o, F&& f) {
        if (!o) return;
        f(o);
        if (GMIME_IS_MULTIPART(o))
            for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++i)
                walk(g_mime_multipart_get_part(GMIME_MULTIPART(o), i), f);
    }
    static std::string type_of(GMimeObject* o) {
        GMimeContentType* ct = g_mime_object_get_content_type(o);
        return std::string(g_mime_content_type_get_media_type(ct)) + "/" + g_mime_content_type_get_media_subtype(ct);
    }
    static std::string decoded(GMimePart* part) {
        GMimeStream* out = g_mime_stream_mem_new();
        g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), out);
        GByteArray* b = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
        // Built from pointer and length so that NUL bytes survive, and copied before the stream
        // that owns the array is released.
        std::string s(reinterpret_cast<const char*>(b->data), b->len);
        g_object_unref(out);
        return s;
    }
    GMimeMessage* msg_ = nullptr;
};

} // namespace sidecar::testing
