/*
 * Builds the MIME text of an outgoing mail or draft with GMime, and works out the reply headers
 * that tie it to a thread. compose_message and compose_draft share one path: check the fields,
 * parse the addresses into headers and an envelope list, set the other headers, build the body and
 * attachment parts, then write everything into one string. A small GMime stream class reads
 * attachment memory in place and appends the output to that string, so the buffers behind it must
 * outlive the GMime objects. The threading functions accept only well-formed ids, and compose runs
 * them again on what it is given.
 */
#include "sidecar/mail/compose.hpp"

#include "sidecar/mail/compose_helpers.hpp"
#include "sidecar/mail/mime_parse.hpp"
#include "sidecar/mail/outgoing_checks.hpp"

#include <gmime/gmime.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <unistd.h>

namespace sidecar::mail {
namespace {

MailError invalid(std::string text) { return MailError{MailError::Kind::Invalid, std::move(text)}; }

// Drops one reference instead of freeing: an object that a message or multipart also holds lives
// on after its GPtr is gone.
struct GUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T> using GPtr = std::unique_ptr<T, GUnref>;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Two digits for each byte, so 16 bytes give 32 characters.
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (gnutls_rnd(GNUTLS_RND_NONCE, raw.data(), raw.size()) != 0) {
        // gnutls_rnd does not fail in practice; GLib's generator is the fallback.
        for (auto& c : raw) c = static_cast<char>(g_random_int_range(0, 256));
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Bodies from the front end may use LF or CRLF; GMime writes CRLF itself.
std::string unix_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone CR counts as a line end too: "a\r\nb\rc" becomes "a\nb\nc".
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// A GMime stream over memory this code owns: it reads a borrowed buffer without copying it, or
// appends what is written to a string. So a large attachment is not held again by GMime, and
// the message is written once, into the text that is sent.
struct CvTextStream {
    // Has to stay the first member, because GObject and as_text treat a pointer to the parent as a
    // pointer to the whole struct.
    GMimeStream parent;
    // Both pointers are borrowed and never freed here. A stream has either `in` set, for reading,
    // or `out`, for writing.
    const char* in;
    std::string* out;
};
struct CvTextStreamClass {
    GMimeStreamClass parent_class;
};
// The macro declares the two static init functions in this namespace, which is why they are
// defined below outside the unnamed one.
G_DEFINE_TYPE(CvTextStream, cv_text_stream, GMIME_TYPE_STREAM)

namespace {

CvTextStream* as_text(GMimeStream* s) {
    return reinterpret_cast<CvTextStream*>(s);
}

// A written stream ends where it was written to.
gint64 stream_end(GMimeStream* s) {
    // A bound_end of -1 means no fixed end. A reading stream without one counts as empty, since
    // its end is then its start.
    if (s->bound_end != -1)
        return s->bound_end;
    return as_text(s)->out ? s->position : s->bound_start;
}

ssize_t text_read(GMimeStream* s, char* buf, size_t len) {
    auto* t = as_text(s);
    if (!t->in)
        return 0;
    // The position counts from the start of the buffer, not from bound_start, so a substream can
    // use the same `in` pointer with other bounds.
    const gint64 n = std::min<gint64>(stream_end(s) - s->position, static_cast<gint64>(len));
    if (n <= 0)
        return 0;
    std::memcpy(buf, t->in + s->position, static_cast<std::size_t>(n));
    s->position += n;
    return static_cast<ssize_t>(n);
}

ssize_t text_write(GMimeStream* s, const char* buf, size_t len) {
    auto* t = as_text(s);
    if (!t->out)
        return -1;
    // The bytes go to the end of the string, whatever the position says. The two differ when the
    // string already held text before the stream was made, as it can in compose.
    t->out->append(buf, len);
    s->position += static_cast<gint64>(len);
    return static_cast<ssize_t>(len);
}

// Serves as both flush and close: nothing is buffered, and the memory belongs to someone else.
int text_done(GMimeStream*) {
    return 0;
}
gboolean text_eos(GMimeStream* s) {
    return s->position >= stream_end(s);
}
int text_reset(GMimeStream* s) {
    s->position = s->bound_start;
    return 0;
}
gint64 text_seek(GMimeStream* s, gint64 offset, GMimeSeekWhence whence) {
    // Offsets are relative to the bounds while the result is absolute: in a stream bounded 100 to
    // 200, SET with 10 gives 110 and END with -10 gives 190. A target outside the bounds returns
    // -1 and leaves the position alone. A written stream without a bound ends at its position, so
    // it cannot seek forward.
    const gint64 to = whence == GMIME_STREAM_SEEK_SET   ? s->bound_start + offset
                      : whence == GMIME_STREAM_SEEK_CUR ? s->position + offset
                                                        : stream_end(s) + offset;
    if (to < s->bound_start || to > stream_end(s))
        return -1;
    return s->position = to;
}
gint64 text_tell(GMimeStream* s) {
    return s->position;
}
gint64 text_length(GMimeStream* s) {
    return stream_end(s) - s->bound_start;
}

// The caller owns the one reference returned. `end` may be -1 for a stream that grows as it is
// written.
GMimeStream* text_stream(const char* in, std::string* out, gint64 start, gint64 end) {
    auto* t = static_cast<CvTextStream*>(g_object_new(cv_text_stream_get_type(), nullptr));
    t->in = in;
    t->out = out;
    g_mime_stream_construct(GMIME_STREAM(t), start, end);
    return GMIME_STREAM(t);
}

GMimeStream* text_substream(GMimeStream* s, gint64 start, gint64 end) {
    // The bounds are absolute in the same buffer. Without an output string the substream can only
    // be read.
    return text_stream(as_text(s)->in, nullptr, start, end);
}

} // namespace

static void cv_text_stream_init(CvTextStream* t) {
    t->in = nullptr;
    t->out = nullptr;
}

static void cv_text_stream_class_init(CvTextStreamClass* klass) {
    GMimeStreamClass* k = GMIME_STREAM_CLASS(klass);
    k->read = text_read;
    k->write = text_write;
    k->flush = text_done;
    k->close = text_done;
    k->eos = text_eos;
    k->reset = text_reset;
    k->seek = text_seek;
    k->tell = text_tell;
    k->length = text_length;
    k->substream = text_substream;
}

namespace {

// A part whose content `stream` holds (the part takes it).
GMimePart* make_part(const char* type, const char* subtype, GMimeStream* stream,
                     GMimeContentEncoding encoding) {
    // The part holds the wrapper and the wrapper holds the stream, so both references made for
    // this call are dropped and the content is freed with the part. DEFAULT on the wrapper says
    // the stream's bytes are not encoded yet. As the argument it asks GMime to pick an encoding
    // that keeps to 7-bit text, which means reading the content, so that step must come after the
    // content is set.
    GMimePart* part = g_mime_part_new_with_type(type, subtype);
    GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, wrapper);
    g_object_unref(wrapper);
    g_object_unref(stream);
    if (encoding == GMIME_CONTENT_ENCODING_DEFAULT)
        encoding = g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT);
    g_mime_part_set_content_encoding(part, encoding);
    return part;
}

GMimePart* text_part(const char* subtype, const std::string& text) {
    const std::string lines = unix_newlines(text);
    // The GMime memory stream copies its buffer, so `lines` may end with this function.
    // text_stream only borrows and would be left pointing at freed memory.
    GMimePart* part = make_part("text", subtype,
                                g_mime_stream_mem_new_with_buffer(lines.data(), lines.size()),
                                GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
    return part;
}

// A MIME token is printable ASCII without blanks or the separators listed here, so "x-foo" passes
// while "x foo" and an empty string do not.
bool valid_mime_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) !=
                                          std::string_view::npos)
            return false;
    return true;
}

// Returns a part the caller must unref. `number` counts from 1 and appears in the messages shown
// to the user.
MailResult<GMimePart*> attachment_part(const Attachment& a, std::size_t number) {
    const std::string which = "Attachment " + std::to_string(number);
    if (has_cr_or_lf(a.filename) || has_cr_or_lf(a.mime_type))
        return std::unexpected(invalid(which + " has a line break in its name or type."));
    std::string mime = a.mime_type.empty() ? std::string("application/octet-stream") : a.mime_type;
    GPtr<GMimeContentType> ctype(g_mime_content_type_parse(nullptr, mime.c_str()));
    // For "text/calendar; method=REPLY" the type is "text" and the subtype "calendar"; the
    // parameters come from `ctype`. Without a slash the subtype stays empty, so "pdf" alone is
    // refused by the token check.
    auto slash = mime.find('/');
    auto semi = mime.find(';');
    std::string type = lower(mime.substr(0, std::min(slash, mime.size())));
    std::string subtype = slash == std::string::npos ? "" : mime.substr(slash + 1, semi == std::string::npos
                                                                                       ? std::string::npos
                                                                                       : semi - slash - 1);
    while (!subtype.empty() && std::isspace(static_cast<unsigned char>(subtype.back()))) subtype.pop_back();
    if (!ctype || !valid_mime_token(type) || !valid_mime_token(subtype))
        return std::unexpected(invalid(which + " has a file type that is not a valid MIME type."));

    // Read where the bytes lie, a piece at a time: in the attachment's own memory, which
    // outlives the part, or in its spool file.
    GMimeStream* content = nullptr;
    if (a.spooled) {
        // GMime closes the descriptor it is given along with its stream, so it gets a duplicate
        // and the spool file keeps its own. The two share one file offset, which SpoolFile ignores
        // by using pread and pwrite.
        const int fd = ::dup(a.spooled->fd());
        if (fd < 0)
            return std::unexpected(MailError{MailError::Kind::Busy,
                                             which + " could not be read. Try again."});
        content = g_mime_stream_fs_new_with_bounds(fd, 0, static_cast<gint64>(a.spooled->size()));
    } else {
        content = text_stream(a.data.data(), nullptr, 0, static_cast<gint64>(a.data.size()));
    }
    GMimePart* part =
        make_part(type.c_str(), subtype.c_str(), content, GMIME_CONTENT_ENCODING_BASE64);
    // Keep every parameter given (calendar replies need method=REPLY).
    g_mime_object_set_content_type(GMIME_OBJECT(part), ctype.get());
    g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
    std::string name = a.filename.empty() ? std::string("attachment") : a.filename;
    // Has to follow the content type call: GMime also stores the name as a parameter there, and
    // setting a new content type would drop it.
    g_mime_part_set_filename(part, name.c_str());
    return part;
}

// "Name <addr>" or addr, as it goes into From.
MailResult<Mailbox> parse_sender(const std::string& from) {
    if (has_cr_or_lf(from)) return std::unexpected(invalid("The sender address must not contain a line break."));
    // A C string ends at its first NUL, so whatever follows one could go unseen by code that takes
    // the address that way.
    if (from.find('\0') != std::string::npos)
        return std::unexpected(invalid("The sender address is not a valid e-mail address."));
    auto boxes = parse_mailboxes(from);
    if (!boxes || boxes->size() != 1)
        return std::unexpected(invalid("The sender address is not a valid e-mail address."));
    return boxes->front();
}

// A draft keeps its Bcc: it is the user's own copy.
MailResult<void> add_recipients(GMimeMessage* msg, GMimeAddressType type, const char* field,
                                const std::string& header, std::vector<std::string>& envelope,
                                std::set<std::string>& seen, bool draft) {
    // The whole field is parsed before anything is added, so an error leaves the message, the
    // envelope and `seen` untouched. compose relies on this when it keeps a draft's field as
    // typed.
    auto boxes = parse_mailboxes(header);
    if (!boxes) return std::unexpected(invalid(std::string("In ") + field + ": " + boxes.error().detail));
    InternetAddressList* list = g_mime_message_get_addresses(msg, type);
    for (const auto& b : *boxes) {
        // In a message to be sent, a Bcc address goes into the envelope only, so the other
        // recipients do not see it in the headers.
        if (type != GMIME_ADDRESS_TYPE_BCC || draft) {
            InternetAddress* ia = internet_address_mailbox_new(b.name.empty() ? nullptr : b.name.c_str(),
                                                               b.address.c_str());
            internet_address_list_add(list, ia);
            g_object_unref(ia);
        }
        if (seen.insert(lower(b.address)).second) envelope.push_back(b.address);
    }
    return {};
}

// "Name: text" as one header line folded before blanks (unfolding gives the text back), its
// non-ASCII words encoded.
std::string unstructured_header(const char* name, const std::string& text,
                                GMimeFormatOptions* options) {
    gchar* encoded = g_mime_utils_header_encode_text(options, text.c_str(), "utf-8");
    const std::string value = encoded ? encoded : "";
    g_free(encoded);
    std::string out = std::string(name) + ":";
    const std::string pieces = " " + value;
    // The name and colon count towards the first line's length. `first` also marks where no fold
    // may come yet, or the first line would hold the name alone.
    const std::size_t first = out.size();
    std::size_t line = first;
    // Each piece is a blank and the word after it; a fold goes before a piece that would pass 78.
    for (std::size_t at = 0; at < pieces.size();) {
        // The search starts after the piece's own leading blank. The last piece has no blank
        // behind it, so npos is cut to the length.
        const std::size_t end = std::min(pieces.find_first_of(" \t", at + 1), pieces.size());
        // With 70 characters on the line, a piece of 8 still fits at 78, and one of 9 starts a new
        // line, whose count is then 9. A piece longer than 78 is not split.
        if (line > first && line + (end - at) > 78) {
            out += "\r\n";
            line = 0;
        }
        out.append(pieces, at, end - at);
        line += end - at;
        at = end;
    }
    return out + "\r\n";
}

} // namespace

// Gives the bare addresses in the order parsed, without display names; one error refuses the whole
// header.
MailResult<std::vector<std::string>> parse_address_list(const std::string& header) {
    auto boxes = parse_mailboxes(header);
    if (!boxes) return std::unexpected(boxes.error());
    std::vector<std::string> out;
    out.reserve(boxes->size());
    for (auto& b : *boxes) out.push_back(std::move(b.address));
    return out;
}

namespace {

// `draft` loosens the rules: recipients may be missing or unfinished, Bcc stays in the headers and
// the subject goes through subject_or_placeholder. The sender, line breaks, NULs and a given
// message id are checked alike for both.
MailResult<ComposedMessage> compose(const std::string& from, const OutgoingMessage& message, bool draft,
                                    const Threading& threading) {
    ensure_gmime();
    if (auto nul = nul_refusal(message))
        return std::unexpected(invalid(*nul));
    if (has_cr_or_lf(message.subject)) return std::unexpected(invalid("The subject must not contain a line break."));
    if (!message.message_id.empty() && !valid_message_id(message.message_id))
        return std::unexpected(invalid("The message id must be written as <name@domain>."));
    auto sender = parse_sender(from);
    if (!sender) return std::unexpected(sender.error());

    GPtr<GMimeMessage> msg(g_mime_message_new(TRUE));
    ComposedMessage out;
    std::set<std::string> seen;
    // A draft is kept as it was typed: a field with an unfinished address goes in as its text.
    std::vector<std::pair<const char*, const std::string*>> as_typed;
    // This order is also the order of out.recipients.
    for (auto [type, field, text] : {std::tuple{GMIME_ADDRESS_TYPE_TO, "To", &message.to},
                                     std::tuple{GMIME_ADDRESS_TYPE_CC, "Cc", &message.cc},
                                     std::tuple{GMIME_ADDRESS_TYPE_BCC, "Bcc", &message.bcc}}) {
        if (auto r = add_recipients(msg.get(), type, field, *text, out.recipients, seen, draft);
            !r) {
            if (!draft)
                return std::unexpected(r.error());
            // Even a draft may not keep this one: the text is written out as a raw header, where a
            // line break could begin another header.
            if (has_cr_or_lf(*text))
                return std::unexpected(r.error());
            as_typed.emplace_back(field, text);
        }
    }
    if (out.recipients.empty() && !draft) return std::unexpected(invalid("Add at least one recipient."));

    InternetAddress* me = internet_address_mailbox_new(sender->name.empty() ? nullptr : sender->name.c_str(),
                                                       sender->address.c_str());
    internet_address_list_add(g_mime_message_get_from(msg.get()), me);
    // The list took its own reference, so the one from creation is given up.
    g_object_unref(me);
    const std::string subject = draft ? subject_or_placeholder(message.subject) : message.subject;
    g_mime_message_set_subject(msg.get(), subject.c_str(), "utf-8");
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(msg.get(), now);
    g_date_time_unref(now);
    // The last "@" is the separator, since a quoted local part may contain one itself.
    const std::string domain = sender->address.substr(sender->address.rfind('@') + 1);
    // GMime takes the id without its angle brackets. valid_message_id has passed a given one, so
    // "<a@b>" loses its first and last character and becomes "a@b". The brackets are put back for
    // out.message_id, which callers get in the same form either way.
    const std::string message_id =
        message.message_id.empty() ? random_hex(16) + "@" + domain
                                   : message.message_id.substr(1, message.message_id.size() - 2);
    g_mime_message_set_message_id(msg.get(), message_id.c_str());
    out.message_id = "<" + message_id + ">";
    // Checked again here: these go into the headers as they are.
    const Threading thread = kept_threading(threading.in_reply_to, threading.references);
    // kept_threading fills both values or neither, so one test covers the two headers.
    if (!thread.in_reply_to.empty()) {
        g_mime_object_set_header(GMIME_OBJECT(msg.get()), "In-Reply-To", thread.in_reply_to.c_str(),
                                 nullptr);
        g_mime_object_set_header(GMIME_OBJECT(msg.get()), "References", thread.references.c_str(),
                                 nullptr);
    }
    // Only drafts carry this header. A value with a line break or over 300 bytes is left out
    // without an error, so the draft itself can still be kept.
    if (draft && !threading.answers.empty() && !has_cr_or_lf(threading.answers) &&
        threading.answers.size() <= 300)
        g_mime_object_set_header(GMIME_OBJECT(msg.get()), kAnswersHeader, threading.answers.c_str(),
                                 nullptr);

    GMimeObject* body = nullptr;
    if (message.is_html) {
        GMimeMultipart* alt = g_mime_multipart_new_with_subtype("alternative");
        GPtr<GMimePart> plain(text_part("plain", html_to_text(message.body)));
        GPtr<GMimePart> html(text_part("html", message.body));
        // The plain version goes first because multipart/alternative lists its parts from simplest
        // to preferred, and mail programs show the last one they can handle.
        g_mime_multipart_add(alt, GMIME_OBJECT(plain.get()));
        g_mime_multipart_add(alt, GMIME_OBJECT(html.get()));
        body = GMIME_OBJECT(alt);
    } else {
        body = GMIME_OBJECT(text_part("plain", message.body));
    }
    // `top` owns the body from here on, so the error return in the attachment loop releases it.
    GPtr<GMimeObject> top(body);
    if (!message.attachments.empty()) {
        GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
        GPtr<GMimeObject> mixed_owner(GMIME_OBJECT(mixed));
        // The multipart takes a second reference to the body, which keeps it alive when `top` is
        // replaced after the loop.
        g_mime_multipart_add(mixed, body);
        for (std::size_t i = 0; i < message.attachments.size(); ++i) {
            auto part = attachment_part(message.attachments[i], i + 1);
            if (!part) return std::unexpected(part.error());
            g_mime_multipart_add(mixed, GMIME_OBJECT(*part));
            // attachment_part handed over a reference and the multipart has its own, so this one
            // is dropped.
            g_object_unref(*part);
        }
        top = std::move(mixed_owner);
    }
    g_mime_message_set_mime_part(msg.get(), top.get());

    GMimeFormatOptions* options = g_mime_format_options_new();
    // Mail lines end in CRLF; this also turns the LF that unix_newlines left in the bodies back
    // into CRLF.
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    g_mime_format_options_set_param_encoding_method(options, GMIME_PARAM_ENCODING_METHOD_RFC2231);
    // GMime would rewrite these from its own reading of the text; header order is free.
    for (const auto& [field, text] : as_typed)
        if (text->find_first_not_of(" \t") != std::string::npos)
            out.mime += unstructured_header(field, *text, options);
    // Room for all of it up front: base64 in lines of 76 is 4/3 and a little of the bytes.
    std::size_t expected = 4 * message.body.size() + (64u << 10);
    // A line carries 57 bytes as 76 characters plus CRLF, 78 in all: 5,700 bytes reserve 7,800,
    // and 1,024 more for the part's headers. An estimate that falls short only costs the string a
    // reallocation.
    for (const auto& a : message.attachments)
        expected += a.size() / 57 * 78 + 1024;
    out.mime.reserve(out.mime.size() + expected);
    // Appends after the headers already in out.mime, which end in CRLF, so GMime's own headers
    // continue the same block. The stream keeps a pointer to out.mime, so `out` must not be moved
    // before the writing is done.
    GPtr<GMimeStream> stream(text_stream(nullptr, &out.mime, 0, -1));
    g_mime_object_write_to_stream(GMIME_OBJECT(msg.get()), options, stream.get());
    g_mime_format_options_free(options);

    // Reads back the single sender added above. FALSE leaves non-ASCII names readable instead of
    // encoding them for a header.
    gchar* from_text = internet_address_to_string(
        internet_address_list_get_address(g_mime_message_get_from(msg.get()), 0), nullptr, FALSE);
    out.from = from_text;
    g_free(from_text);
    return out;
}

} // namespace

// For sending: one bad address refuses the message, and at least one recipient is needed.
MailResult<ComposedMessage> compose_message(const std::string& from, const OutgoingMessage& message,
                                            const Threading& threading) {
    return compose(from, message, false, threading);
}

// For saving: unfinished address fields are kept as text, and out.recipients may be empty.
MailResult<ComposedMessage> compose_draft(const std::string& from, const OutgoingMessage& message,
                                          const Threading& threading) {
    return compose(from, message, true, threading);
}

namespace {

constexpr std::size_t kMostReferences = 20;

// The ids "<...>" in a header, each of printable ASCII without blanks or brackets inside and at
// most 250 bytes; anything else in the text is skipped.
std::vector<std::string> ids_in(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        const std::size_t end = text.find('>', at);
        if (end == std::string_view::npos)
            break;
        const std::string_view id = text.substr(at, end - at + 1);
        // Three bytes is the least that leaves a character between the brackets. From "<a@b> x <c
        // d> <a@b>" only one "<a@b>" comes back: "<c d>" has a blank and the last is a repeat.
        const bool sane = id.size() >= 3 && id.size() <= 250 &&
                          std::ranges::all_of(id.substr(1, id.size() - 2), [](unsigned char c) {
                              return c > 32 && c < 127 && c != '<' && c != '>';
                          });
        if (sane && std::ranges::find(out, id) == out.end())
            out.emplace_back(id);
        // The search goes on after the closing bracket even when the id was refused, so "<a <b@c>"
        // yields nothing.
        at = end;
    }
    return out;
}

std::string joined(std::vector<std::string> ids) {
    // Keeps the first id, the root of the thread, and the latest 19. Of 25 ids, the second to the
    // sixth go.
    if (ids.size() > kMostReferences)
        ids.erase(ids.begin() + 1, ids.end() - (kMostReferences - 1));
    std::string out;
    for (const auto& id : ids)
        out += (out.empty() ? "" : " ") + id;
    return out;
}

} // namespace

// Headers for an answer to the message with these values. Answering "<c@x>" with references "<a@x>
// <b@x>" gives the parent "<c@x>" and the chain "<a@x> <b@x> <c@x>". Without usable references,
// its own In-Reply-To starts the chain. Without a valid message id the result is empty, so no
// thread headers are written.
Threading reply_threading(std::string_view message_id, std::string_view references,
                          std::string_view in_reply_to) {
    const auto own = ids_in(message_id);
    if (own.empty())
        return {};
    auto chain = ids_in(references);
    if (chain.empty())
        chain = ids_in(in_reply_to);
    // Removed first in case the chain already names it, so that it stands once, at the end, where
    // the direct parent belongs.
    std::erase(chain, own.front());
    chain.push_back(own.front());
    return {own.front(), joined(std::move(chain)), {}};
}

// Cleans values that already describe the parent, where reply_threading starts from the message
// being answered. What reply_threading returned passes through unchanged, so running it again in
// compose does no more than filter.
Threading kept_threading(std::string_view in_reply_to, std::string_view references) {
    const auto parent = ids_in(in_reply_to);
    if (parent.empty())
        return {};
    auto chain = ids_in(references);
    // A chain that does not end with the parent gets it moved or added there. If that makes 21
    // ids, joined drops the second one and the parent stays last.
    if (chain.empty() || chain.back() != parent.front()) {
        std::erase(chain, parent.front());
        chain.push_back(parent.front());
    }
    return {parent.front(), joined(std::move(chain)), {}};
}

} // namespace sidecar::mail
