#include "sidecar/mail/mime_parse.hpp"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

namespace sidecar::mail {

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

namespace {

struct GObjectDeleter {
    void operator()(void* p) const {
        if (p)
            g_object_unref(p);
    }
};
template <class T> using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct GFreeDeleter {
    void operator()(char* p) const { g_free(p); }
};
using GStr = std::unique_ptr<char, GFreeDeleter>;

std::string str_or_empty(const char* s) {
    return s ? std::string(s) : std::string();
}

GPtr<GMimeMessage> parse(std::string_view raw) {
    ensure_gmime();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

std::string addresses(GMimeMessage* m, GMimeAddressType type) {
    InternetAddressList* list = g_mime_message_get_addresses(m, type);
    if (!list || internet_address_list_length(list) == 0)
        return {};
    GStr s(internet_address_list_to_string(list, nullptr, FALSE));
    return str_or_empty(s.get());
}

std::string iso(GDateTime* dt) {
    if (!dt)
        return {};
    GDateTime* utc = g_date_time_to_utc(dt);
    GStr s(g_date_time_format(utc, "%Y-%m-%dT%H:%M:%SZ"));
    g_date_time_unref(utc);
    return str_or_empty(s.get());
}

std::string decoded_content(GMimeObject* obj) {
    if (GMIME_IS_MESSAGE_PART(obj)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
        if (!inner)
            return {};
        GStr s(g_mime_object_to_string(GMIME_OBJECT(inner), nullptr));
        return str_or_empty(s.get());
    }
    if (!GMIME_IS_PART(obj))
        return {};
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
    if (!content)
        return {};
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, mem.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string text_of(GMimeObject* obj) {
    if (GMIME_IS_TEXT_PART(obj)) {
        GStr s(g_mime_text_part_get_text(GMIME_TEXT_PART(obj)));
        if (s)
            return s.get();
    }
    return decoded_content(obj);
}

std::string ics_property(const std::string& ics, std::string_view name) {
    std::size_t pos = 0;
    while (pos < ics.size()) {
        auto end = ics.find('\n', pos);
        if (end == std::string::npos)
            end = ics.size();
        std::string_view line(ics.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.starts_with(name) && line.size() > name.size() &&
            (line[name.size()] == ':' || line[name.size()] == ';')) {
            auto colon = line.find(':');
            if (colon != std::string_view::npos)
                return std::string(line.substr(colon + 1));
        }
        pos = end + 1;
    }
    return {};
}

std::string raw_header(GMimeObject* obj, const char* name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(obj);
    GMimeHeader* h = list ? g_mime_header_list_get_header(list, name) : nullptr;
    std::string v = h ? str_or_empty(g_mime_header_get_raw_value(h)) : std::string();
    std::string out;
    for (char c : v)
        if (c != '\r' && c != '\n')
            out += c;
    auto b = out.find_first_not_of(" \t");
    auto e = out.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

struct Walk {
    ParsedMessage* out = nullptr;
    int target = -1;
    std::optional<std::string> found;
    int next_index = 0;
};

void visit(GMimeObject* /*parent*/, GMimeObject* part, gpointer user) {
    auto* w = static_cast<Walk*>(user);
    if (GMIME_IS_MULTIPART(part))
        return;
    int index = w->next_index++;
    if (w->target >= 0) {
        if (index == w->target)
            w->found = decoded_content(part);
        return;
    }
    ParsedMessage& m = *w->out;
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    GStr mime(ct ? g_mime_content_type_get_mime_type(ct) : nullptr);
    std::string mime_type = mime ? mime.get() : "application/octet-stream";
    for (auto& c : mime_type)
        c = static_cast<char>(g_ascii_tolower(c));
    GMimeContentDisposition* disp = g_mime_object_get_content_disposition(part);
    bool is_attachment = disp && g_mime_content_disposition_is_attachment(disp);
    std::string filename;
    if (GMIME_IS_PART(part))
        filename = str_or_empty(g_mime_part_get_filename(GMIME_PART(part)));

    if (mime_type == "text/calendar") {
        ParsedInvite inv;
        inv.ics_text = text_of(part);
        inv.method = str_or_empty(ct ? g_mime_content_type_get_parameter(ct, "method") : nullptr);
        if (inv.method.empty())
            inv.method = ics_property(inv.ics_text, "METHOD");
        inv.summary_hint = ics_property(inv.ics_text, "SUMMARY");
        m.invites.push_back(std::move(inv));
        if (!is_attachment)
            return;
    }
    if (!is_attachment && filename.empty()) {
        if (mime_type == "text/plain" && m.body_text.empty()) {
            m.body_text = text_of(part);
            return;
        }
        if (mime_type == "text/html" && m.body_html.empty()) {
            m.body_html = text_of(part);
            return;
        }
    }
    ParsedAttachment a;
    a.index = index;
    a.filename = filename;
    a.mime_type = mime_type;
    a.content_id = str_or_empty(g_mime_object_get_content_id(part));
    a.is_inline = !is_attachment && (disp != nullptr || !a.content_id.empty());
    a.size = decoded_content(part).size();
    m.attachments.push_back(std::move(a));
}

} // namespace

std::expected<ParsedMessage, std::string> parse_message(std::string_view raw) {
    auto msg = parse(raw);
    if (!msg)
        return std::unexpected(std::string("The message could not be read."));
    ParsedMessage out;
    GMimeMessage* m = msg.get();
    out.subject = str_or_empty(g_mime_message_get_subject(m));
    if (out.subject.empty()) // a broken encoded-word decodes to nothing: show it as sent
        out.subject = raw_header(GMIME_OBJECT(m), "Subject");
    out.from = addresses(m, GMIME_ADDRESS_TYPE_FROM);
    out.to = addresses(m, GMIME_ADDRESS_TYPE_TO);
    out.cc = addresses(m, GMIME_ADDRESS_TYPE_CC);
    out.bcc = addresses(m, GMIME_ADDRESS_TYPE_BCC);
    out.reply_to = addresses(m, GMIME_ADDRESS_TYPE_REPLY_TO);
    out.message_id = str_or_empty(g_mime_message_get_message_id(m));
    out.date = str_or_empty(g_mime_object_get_header(GMIME_OBJECT(m), "Date"));
    out.timestamp = iso(g_mime_message_get_date(m));
    Walk w;
    w.out = &out;
    g_mime_message_foreach(m, visit, &w);
    return out;
}

std::optional<std::string> part_bytes(std::string_view raw, int index) {
    if (index < 0)
        return std::nullopt;
    auto msg = parse(raw);
    if (!msg)
        return std::nullopt;
    Walk w;
    w.target = index;
    g_mime_message_foreach(msg.get(), visit, &w);
    return w.found;
}

std::string decode_header_text(std::string_view text) {
    ensure_gmime();
    std::string s(text);
    GStr d(g_mime_utils_header_decode_text(nullptr, s.c_str()));
    return d && *d ? std::string(d.get()) : s;
}

std::string date_to_iso(std::string_view date_header) {
    ensure_gmime();
    std::string s(date_header);
    GDateTime* dt = g_mime_utils_header_decode_date(s.c_str());
    if (!dt)
        return {};
    std::string r = iso(dt);
    g_date_time_unref(dt);
    return r;
}

} // namespace sidecar::mail
