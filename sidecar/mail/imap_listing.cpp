// The IMAP engine's listing: folders, pages of a folder, search and the rows' previews.
#include "sidecar/mail/imap_service_internal.hpp"

#include "sidecar/mail/mime_parse.hpp"
#include "sidecar/mail/snippet.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

namespace sidecar::mail::imap_internal {

namespace {

std::atomic<std::uint64_t> g_envelopes{0};
std::atomic<std::uint64_t> g_flag_rows{0};
std::atomic<std::uint64_t> g_snippet_bodies{0};
std::atomic<std::uint64_t> g_folder_commands{0};
std::atomic<std::uint64_t> g_whole_messages{0};

// Bytes of a text part fetched for its preview line: enough for a couple of hundred
// characters after decoding, small enough for a whole page in one round trip.
constexpr std::uint32_t kSnippetBytes = 2048;

// Envelope texts are the server's copy of the headers, 8-bit bytes and all: `charset` is the
// one the message declares for its text, the likeliest for its headers too.
std::string address_text(clist* list, const std::string& charset) {
    if (!list)
        return {};
    std::string out;
    for (clistiter* it = clist_begin(list); it; it = clist_next(it)) {
        auto* a = static_cast<mailimap_address*>(clist_content(it));
        if (!a->ad_mailbox_name || !a->ad_host_name)
            continue; // group syntax markers
        if (!out.empty())
            out += ", ";
        std::string addr = to_valid_utf8(a->ad_mailbox_name, charset) + "@" +
                           to_valid_utf8(a->ad_host_name, charset);
        if (a->ad_personal_name && *a->ad_personal_name)
            out += decode_header_text(a->ad_personal_name, charset) + " <" + addr + ">";
        else
            out += addr;
    }
    return out;
}

// `name`, or its RFC 2231 pieces ("name*", "name*0*", ...).
bool has_param(mailimap_body_fld_param* params, std::string_view name) {
    if (!params || !params->pa_list)
        return false;
    for (clistiter* it = clist_begin(params->pa_list); it; it = clist_next(it)) {
        auto* p = static_cast<mailimap_single_body_fld_param*>(clist_content(it));
        if (!p->pa_name || strncasecmp(p->pa_name, name.data(), name.size()) != 0)
            continue;
        char after = p->pa_name[name.size()];
        if (after == '\0' || after == '*')
            return true;
    }
    return false;
}

bool has_name_param(mailimap_body_fld_param* params) {
    return has_param(params, "name");
}

// Attachments as a list row counts them: parts marked attachment, named parts, attached messages.
int count_attachments(mailimap_body* body) {
    if (!body)
        return 0;
    if (body->bd_type == MAILIMAP_BODY_MPART) {
        int n = 0;
        for (clistiter* it = clist_begin(body->bd_data.bd_body_mpart->bd_list); it;
             it = clist_next(it))
            n += count_attachments(static_cast<mailimap_body*>(clist_content(it)));
        return n;
    }
    mailimap_body_type_1part* one = body->bd_data.bd_body_1part;
    mailimap_body_fld_dsp* dsp = one->bd_ext_1part ? one->bd_ext_1part->bd_disposition : nullptr;
    bool attachment = dsp && dsp->dsp_type && strcasecmp(dsp->dsp_type, "attachment") == 0;
    mailimap_body_fields* fields = nullptr;
    switch (one->bd_type) {
    case MAILIMAP_BODY_TYPE_1PART_BASIC:
        fields = one->bd_data.bd_type_basic->bd_fields;
        break;
    case MAILIMAP_BODY_TYPE_1PART_MSG:
        return 1;
    case MAILIMAP_BODY_TYPE_1PART_TEXT:
        fields = one->bd_data.bd_type_text->bd_fields;
        if (!attachment)
            return 0;
        break;
    }
    if (attachment)
        return 1;
    bool inline_dsp = dsp && dsp->dsp_type && strcasecmp(dsp->dsp_type, "inline") == 0;
    return (!inline_dsp && fields && has_name_param(fields->bd_parameter)) ? 1 : 0;
}

const char* param_value(mailimap_body_fld_param* params, const char* name) {
    if (!params || !params->pa_list)
        return nullptr;
    for (clistiter* it = clist_begin(params->pa_list); it; it = clist_next(it)) {
        auto* p = static_cast<mailimap_single_body_fld_param*>(clist_content(it));
        if (p->pa_name && p->pa_value && strcasecmp(p->pa_name, name) == 0)
            return p->pa_value;
    }
    return nullptr;
}

std::string lower_text(const char* s) {
    std::string out = s ? s : "";
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A parameter's value as a name to show: RFC 2231's `name*` (charset''percent-encoded, maybe
// in numbered pieces) before the plain one, whose encoded-words are decoded.
std::optional<std::string> param_text(mailimap_body_fld_param* params, const std::string& name) {
    if (!params || !params->pa_list)
        return std::nullopt;
    std::map<int, std::pair<std::string, bool>> pieces; // number -> value, percent-encoded
    std::optional<std::string> plain;
    for (clistiter* it = clist_begin(params->pa_list); it; it = clist_next(it)) {
        auto* p = static_cast<mailimap_single_body_fld_param*>(clist_content(it));
        if (!p->pa_name || !p->pa_value)
            continue;
        std::string key = lower_text(p->pa_name);
        if (key == name) {
            plain = p->pa_value;
            continue;
        }
        if (!key.starts_with(name + "*"))
            continue;
        std::string rest = key.substr(name.size() + 1);
        bool encoded = rest.empty() || rest.ends_with("*");
        if (rest.ends_with("*"))
            rest.pop_back();
        int n = 0;
        if (!rest.empty()) {
            auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
            if (ec != std::errc() || end != rest.data() + rest.size())
                continue;
        }
        pieces[n] = {p->pa_value, encoded};
    }
    if (!pieces.empty() && pieces.begin()->first == 0) {
        std::string charset, bytes;
        bool first = true;
        for (auto& [n, piece] : pieces) {
            std::string_view value = piece.first;
            if (first && piece.second) {
                // charset'language'value
                auto a = value.find('\'');
                auto b = a == std::string_view::npos ? a : value.find('\'', a + 1);
                if (b != std::string_view::npos) {
                    charset = std::string(value.substr(0, a));
                    value.remove_prefix(b + 1);
                }
            }
            first = false;
            for (std::size_t i = 0; i < value.size(); ++i) {
                unsigned v = 0;
                if (piece.second && value[i] == '%' && i + 2 < value.size() &&
                    std::from_chars(value.data() + i + 1, value.data() + i + 3, v, 16).ptr ==
                        value.data() + i + 3) {
                    bytes.push_back(static_cast<char>(v));
                    i += 2;
                } else {
                    bytes.push_back(value[i]);
                }
            }
        }
        return to_valid_utf8(bytes, charset);
    }
    if (plain)
        return decode_header_text(*plain);
    return std::nullopt;
}

Part outline_of(mailimap_body* body, std::vector<std::uint32_t>& path, int& leaves);

// The attachments count_attachments counts, each with its name, type, size and leaf number.
void list_attachments(mailimap_body* body, int& leaves, std::vector<ListedAttachment>& out) {
    if (!body)
        return;
    if (body->bd_type == MAILIMAP_BODY_MPART) {
        for (clistiter* it = clist_begin(body->bd_data.bd_body_mpart->bd_list); it; it = clist_next(it))
            list_attachments(static_cast<mailimap_body*>(clist_content(it)), leaves, out);
        return;
    }
    const int leaf = leaves++;
    if (count_attachments(body) == 0)
        return;
    std::vector<std::uint32_t> path;
    int ignored = 0;
    Part part = outline_of(body, path, ignored);
    mailimap_body_type_1part* one = body->bd_data.bd_body_1part;
    mailimap_body_fld_dsp* dsp = one->bd_ext_1part ? one->bd_ext_1part->bd_disposition : nullptr;
    mailimap_body_fields* fields = nullptr;
    if (one->bd_type == MAILIMAP_BODY_TYPE_1PART_BASIC)
        fields = one->bd_data.bd_type_basic->bd_fields;
    else if (one->bd_type == MAILIMAP_BODY_TYPE_1PART_TEXT)
        fields = one->bd_data.bd_type_text->bd_fields;
    ListedAttachment a;
    a.index = leaf;
    a.mime_type = part.type + "/" + part.subtype;
    a.size = decoded_size(part.octets, part.base64);
    if (auto named = dsp ? param_text(dsp->dsp_attributes, "filename") : std::nullopt)
        a.filename = *named;
    else if (auto typed = fields ? param_text(fields->bd_parameter, "name") : std::nullopt)
        a.filename = *typed;
    out.push_back(std::move(a));
}

// The parts of a BODYSTRUCTURE, leaves numbered in order; attached messages are leaves.
Part outline_of(mailimap_body* body, std::vector<std::uint32_t>& path, int& leaves) {
    Part p;
    p.path = path;
    if (!body)
        return p;
    if (body->bd_type == MAILIMAP_BODY_MPART) {
        mailimap_body_type_mpart* mp = body->bd_data.bd_body_mpart;
        p.multipart = true;
        p.type = "multipart";
        p.subtype = lower_text(mp->bd_media_subtype);
        if (mp->bd_ext_mpart)
            if (const char* b = param_value(mp->bd_ext_mpart->bd_parameter, "boundary"))
                p.boundary = b;
        std::uint32_t n = 0;
        for (clistiter* it = clist_begin(mp->bd_list); it; it = clist_next(it)) {
            path.push_back(++n);
            p.children.push_back(
                outline_of(static_cast<mailimap_body*>(clist_content(it)), path, leaves));
            path.pop_back();
        }
        return p;
    }
    p.leaf = leaves++;
    mailimap_body_type_1part* one = body->bd_data.bd_body_1part;
    mailimap_body_fields* fields = nullptr;
    switch (one->bd_type) {
    case MAILIMAP_BODY_TYPE_1PART_BASIC: {
        mailimap_media_basic* media = one->bd_data.bd_type_basic->bd_media_basic;
        static const std::map<int, const char*> types{
            {MAILIMAP_MEDIA_BASIC_APPLICATION, "application"},
            {MAILIMAP_MEDIA_BASIC_AUDIO, "audio"},
            {MAILIMAP_MEDIA_BASIC_IMAGE, "image"},
            {MAILIMAP_MEDIA_BASIC_MESSAGE, "message"},
            {MAILIMAP_MEDIA_BASIC_VIDEO, "video"}};
        if (media) {
            auto t = types.find(media->med_type);
            p.type = t != types.end() ? t->second : lower_text(media->med_basic_type);
            p.subtype = lower_text(media->med_subtype);
        }
        fields = one->bd_data.bd_type_basic->bd_fields;
        break;
    }
    case MAILIMAP_BODY_TYPE_1PART_MSG:
        p.type = "message";
        p.subtype = "rfc822";
        fields = one->bd_data.bd_type_msg->bd_fields;
        break;
    case MAILIMAP_BODY_TYPE_1PART_TEXT:
        p.type = "text";
        p.subtype = lower_text(one->bd_data.bd_type_text->bd_media_text);
        fields = one->bd_data.bd_type_text->bd_fields;
        break;
    }
    mailimap_body_fld_dsp* dsp = one->bd_ext_1part ? one->bd_ext_1part->bd_disposition : nullptr;
    p.attachment = dsp && dsp->dsp_type && strcasecmp(dsp->dsp_type, "attachment") == 0;
    p.shown_inline = dsp && dsp->dsp_type && strcasecmp(dsp->dsp_type, "inline") == 0;
    p.disposed = dsp && dsp->dsp_type;
    p.named = (dsp && has_param(dsp->dsp_attributes, "filename")) ||
              (fields && has_param(fields->bd_parameter, "name"));
    if (fields) {
        p.octets = fields->bd_size;
        if (fields->bd_encoding) {
            int t = fields->bd_encoding->enc_type;
            const char* other =
                t == MAILIMAP_BODY_FLD_ENC_OTHER ? fields->bd_encoding->enc_value : nullptr;
            p.base64 =
                t == MAILIMAP_BODY_FLD_ENC_BASE64 || (other && strcasecmp(other, "base64") == 0);
        }
    }
    return p;
}

// "HEADER", "TEXT", "1.2" or "1.2.MIME" as a section of a FETCH; nullptr when it is none.
mailimap_section* section_of(const std::string& key) {
    if (key == "HEADER")
        return mailimap_section_new_header();
    if (key == "TEXT")
        return mailimap_section_new_text();
    const bool mime = key.ends_with(".MIME");
    std::string_view numbers(key.data(), key.size() - (mime ? 5 : 0));
    clist* ids = clist_new();
    for (std::size_t pos = 0; pos <= numbers.size();) {
        std::size_t dot = std::min(numbers.find('.', pos), numbers.size());
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(numbers.data() + pos, numbers.data() + dot, n);
        if (ec != std::errc() || end != numbers.data() + dot || n == 0) {
            for (clistiter* it = clist_begin(ids); it; it = clist_next(it))
                free(clist_content(it));
            clist_free(ids);
            return nullptr;
        }
        clist_append(ids, mailimap_number_alloc_new(n));
        pos = dot + 1;
    }
    mailimap_section_part* part = mailimap_section_part_new(ids);
    return mime ? mailimap_section_new_part_mime(part) : mailimap_section_new_part(part);
}

// The key section_of takes, for a section a server answered.
std::string section_key(const mailimap_section* section) {
    const mailimap_section_spec* spec = section ? section->sec_spec : nullptr;
    if (!spec)
        return {};
    if (spec->sec_type == MAILIMAP_SECTION_SPEC_SECTION_MSGTEXT) {
        const mailimap_section_msgtext* t = spec->sec_data.sec_msgtext;
        if (t && t->sec_type == MAILIMAP_SECTION_MSGTEXT_HEADER)
            return "HEADER";
        if (t && t->sec_type == MAILIMAP_SECTION_MSGTEXT_TEXT)
            return "TEXT";
        return {};
    }
    std::vector<std::uint32_t> path;
    if (spec->sec_data.sec_part && spec->sec_data.sec_part->sec_id)
        for (clistiter* it = clist_begin(spec->sec_data.sec_part->sec_id); it; it = clist_next(it))
            path.push_back(*static_cast<std::uint32_t*>(clist_content(it)));
    std::string key = section_text(path);
    if (spec->sec_text) {
        if (spec->sec_text->sec_type != MAILIMAP_SECTION_TEXT_MIME)
            return {};
        key += ".MIME";
    }
    return key;
}

// First text/plain and first text/html part that are not attachments; attached messages
// are not looked into, their text is not this message's.
void find_text_parts(mailimap_body* body, std::vector<std::uint32_t>& path,
                     std::optional<TextPart>& plain, std::optional<TextPart>& html) {
    if (!body)
        return;
    if (body->bd_type == MAILIMAP_BODY_MPART) {
        std::uint32_t n = 0;
        for (clistiter* it = clist_begin(body->bd_data.bd_body_mpart->bd_list); it && !plain;
             it = clist_next(it)) {
            path.push_back(++n);
            find_text_parts(static_cast<mailimap_body*>(clist_content(it)), path, plain, html);
            path.pop_back();
        }
        return;
    }
    mailimap_body_type_1part* one = body->bd_data.bd_body_1part;
    if (one->bd_type != MAILIMAP_BODY_TYPE_1PART_TEXT)
        return;
    mailimap_body_fld_dsp* dsp = one->bd_ext_1part ? one->bd_ext_1part->bd_disposition : nullptr;
    if (dsp && dsp->dsp_type && strcasecmp(dsp->dsp_type, "attachment") == 0)
        return;
    mailimap_body_type_text* text = one->bd_data.bd_type_text;
    bool is_plain = text->bd_media_text && strcasecmp(text->bd_media_text, "plain") == 0;
    bool is_html = text->bd_media_text && strcasecmp(text->bd_media_text, "html") == 0;
    std::optional<TextPart>& slot = is_plain ? plain : html;
    if ((!is_plain && !is_html) || slot)
        return;
    TextPart part;
    part.path = path.empty() ? std::vector<std::uint32_t>{1} : path; // a single part is BODY[1]
    part.decode.html = is_html;
    if (mailimap_body_fields* f = text->bd_fields) {
        part.size = f->bd_size;
        if (const char* cs = param_value(f->bd_parameter, "charset"))
            part.decode.charset = cs;
        if (f->bd_encoding) {
            int t = f->bd_encoding->enc_type;
            const char* other =
                t == MAILIMAP_BODY_FLD_ENC_OTHER ? f->bd_encoding->enc_value : nullptr;
            if (t == MAILIMAP_BODY_FLD_ENC_BASE64 || (other && strcasecmp(other, "base64") == 0))
                part.decode.encoding = TransferEncoding::Base64;
            else if (t == MAILIMAP_BODY_FLD_ENC_QUOTED_PRINTABLE ||
                     (other && strcasecmp(other, "quoted-printable") == 0))
                part.decode.encoding = TransferEncoding::QuotedPrintable;
        }
    }
    slot = std::move(part);
}

std::optional<TextPart> preview_part(mailimap_body* body) {
    std::vector<std::uint32_t> path;
    std::optional<TextPart> plain, html;
    find_text_parts(body, path, plain, html);
    return plain ? plain : html;
}

const char* label_of(const std::string& folder_id) {
    if (folder_id == "inbox")
        return "INBOX";
    if (folder_id == "sent")
        return "SENT";
    if (folder_id == "drafts")
        return "DRAFT";
    if (folder_id == "spam")
        return "SPAM";
    if (folder_id == "trash")
        return "TRASH";
    if (folder_id == "archive")
        return "ARCHIVE";
    return nullptr;
}

std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

MailResult<std::vector<FolderInfo>> ImapService::folders() {
    return run([&]() -> MailResult<std::vector<FolderInfo>> {
        auto counted = folder_counts();
        if (!counted)
            return std::unexpected(counted.error());
        std::vector<FolderInfo> out;
        for (const auto& [b, counts] : *counted) {
            FolderInfo f;
            f.id = b.id;
            f.name = b.id == "inbox" ? "Inbox" : mailbox_display_name(b.name);
            if (counts) {
                f.total = counts->first;
                f.unread = counts->second;
            }
            out.push_back(std::move(f));
        }
        return out;
    });
}

// "label:" and a name asks for that folder's mail. The name is data, blanks and all: it is
// matched against the folders the server lists, never put into a command.
namespace {
std::optional<std::string> label_query(const std::optional<std::string>& query) {
    if (!query)
        return std::nullopt;
    auto first = query->find_first_not_of(" \t");
    if (first == std::string::npos || lower(query->substr(first, 6)) != "label:")
        return std::nullopt;
    std::string name = query->substr(first + 6);
    auto a = name.find_first_not_of(" \t");
    auto b = name.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : name.substr(a, b - a + 1);
}
} // namespace

MailResult<MessagePage> ImapService::list(const ListRequest& request) {
    if (auto name = label_query(request.query)) {
        auto found = run([&]() -> MailResult<std::optional<std::string>> {
            auto boxes = list_mailboxes();
            if (!boxes)
                return std::unexpected(boxes.error());
            for (const auto& b : *boxes) {
                std::string shown = b.id == "inbox" ? "Inbox" : mailbox_display_name(b.name);
                if (lower(shown) == lower(*name) || b.id == *name)
                    return std::optional<std::string>(b.id);
            }
            return std::optional<std::string>();
        });
        if (!found)
            return std::unexpected(found.error());
        if (name->empty() || !*found)
            return MessagePage{}; // no folder of that name: nothing carries the label
        ListRequest folder = request;
        folder.folder = **found;
        folder.query.reset();
        auto page = list(folder);
        if (page)
            for (auto& m : page->messages)
                m["labels"].push_back(*name);
        return page;
    }
    std::string folder_id = request.folder.empty() ? "inbox" : request.folder;
    int flag_type = -1;
    if (folder_id == "starred")
        flag_type = MAILIMAP_SEARCH_KEY_FLAGGED;
    else if (folder_id == "unread")
        flag_type = MAILIMAP_SEARCH_KEY_UNSEEN;
    if (flag_type >= 0)
        folder_id = "inbox"; // flag views look at the inbox only
    if (!is_valid_folder_id(folder_id))
        return std::unexpected(err(MailError::Kind::Invalid, "The folder is not valid."));
    if (request.max_results < 1 || request.max_results > 500)
        return std::unexpected(err(MailError::Kind::Invalid, "The page size is not valid."));
    std::optional<PageToken> token;
    if (request.page_token && !request.page_token->empty()) {
        token = decode_page_token(*request.page_token);
        if (!token)
            return std::unexpected(err(MailError::Kind::Invalid, "The page token is not valid."));
    }
    std::vector<std::string> words;
    if (request.query) {
        std::string w;
        for (char c : *request.query + " ") {
            if (std::isspace(static_cast<unsigned char>(c)) || c == '\0') {
                if (!w.empty())
                    words.push_back(std::move(w));
                w.clear();
            } else {
                w += c;
            }
        }
    }
    return run([&]() -> MailResult<MessagePage> {
        // The plain first page needs only the newest UIDs, not all of them.
        bool newest = !token && flag_type < 0 && words.empty();
        auto warm = std::exchange(warm_, std::nullopt);
        bool news_in = false; // the server's pending updates have just been read
        if (newest && warm && warm->folder_id == folder_id && warm->size == request.max_results) {
            auto page = warm_page(*warm, news_in);
            if (!page)
                return std::unexpected(page.error());
            if (*page)
                return std::move(**page);
        }
        auto box = select_folder(folder_id, news_in);
        if (!box)
            return std::unexpected(box.error());
        std::uint32_t validity = uidvalidity();
        if (token && token->uidvalidity != validity)
            return std::unexpected(err(MailError::Kind::Invalid, "The page token is not valid."));
        std::uint32_t exists =
            imap_->imap_selection_info ? imap_->imap_selection_info->sel_exists : 0;
        auto uids =
            newest ? newest_uids(exists, request.max_results + 1) : search(flag_type, words);
        if (!uids)
            return std::unexpected(uids.error());
        // A window up to `*`, or every UID: cached rows the server no longer lists are gone.
        if (newest)
            prune_cache(*box, validity,
                        uids->empty() ? 1 : *std::min_element(uids->begin(), uids->end()), *uids);
        else if (flag_type < 0 && words.empty())
            prune_cache(*box, validity, 1, *uids);
        std::sort(uids->begin(), uids->end(), std::greater<>());
        MessagePage page;
        page.result_size_estimate =
            static_cast<int>(newest ? std::max<std::size_t>(exists, uids->size()) : uids->size());
        std::vector<std::uint32_t> chosen;
        for (auto u : *uids) {
            if (token && u >= token->before_uid)
                continue;
            if (static_cast<int>(chosen.size()) == request.max_results) {
                page.next_page_token = encode_page_token({validity, chosen.back()});
                break;
            }
            chosen.push_back(u);
        }
        std::uint64_t mark = 0;
        auto rows = cached_rows(*box, validity, chosen, mark);
        if (!rows)
            return std::unexpected(rows.error());
        WarmPage next{.box = *box,
                      .folder_id = folder_id,
                      .size = request.max_results,
                      .validity = validity,
                      .exists = exists,
                      .modseq = mark,
                      .uids = *uids,
                      .rows = {},
                      .estimate = page.result_size_estimate,
                      .next_token = page.next_page_token};
        for (auto u : chosen) {
            auto it = rows->find(u);
            if (it == rows->end())
                continue;
            page.messages.push_back(row_json(it->second, folder_id, validity));
            next.rows.push_back(it->second);
        }
        // Kept only for a page that is whole and was not moved under us while it was read.
        bool whole = next.rows.size() == chosen.size() &&
                     std::all_of(next.rows.begin(), next.rows.end(),
                                 [](const Row& r) { return r.snippet.has_value(); });
        if (newest && whole && validity != 0 && selected_exists() == exists &&
            uidvalidity() == validity)
            warm_ = std::move(next);
        return page;
    });
}

MailResult<json> ImapService::profile() {
    return run([&]() -> MailResult<json> {
        auto counted = folder_counts();
        if (!counted)
            return std::unexpected(counted.error());
        long total = 0;
        for (const auto& [b, counts] : *counted)
            if (counts)
                total += counts->first;
        return json{{"emailAddress", account_.email}, {"messagesTotal", total}};
    });
}

namespace {
// LIST and STATUS may spell INBOX in any case.
std::string counts_key(const std::string& name) {
    return lower(name) == "inbox" ? "INBOX" : name;
}
} // namespace

// Every folder with its (total, unread): from one LIST that answers the counts too where the
// server offers it, else (and for a folder that LIST left without counts) one STATUS each.
// nullopt counts: the server would not count that folder.
MailResult<std::vector<std::pair<Mailbox, std::optional<std::pair<int, int>>>>>
ImapService::folder_counts() {
    // A server counts the open folder as this connection last saw it: a NOOP brings in what
    // other clients did there first (what it announces shows in the count a warm page checks).
    if (!current_.empty() && imap_->imap_selection_info) {
        ++g_folder_commands;
        int rc = mailimap_noop(imap_);
        if (rc != MAILIMAP_NO_ERROR && (lost_ || is_stream_error(rc)))
            return std::unexpected(note(rc, "count the messages"));
    }
    std::map<std::string, MailboxCounts> listed;
    if (has("LIST-STATUS") && !list_status_off_) {
        auto l = list_with_counts();
        if (!l)
            return std::unexpected(l.error());
        if (*l)
            listed = std::move(**l);
    }
    auto boxes = list_mailboxes();
    if (!boxes)
        return std::unexpected(boxes.error());
    std::vector<std::pair<Mailbox, std::optional<std::pair<int, int>>>> out;
    for (const auto& b : *boxes) {
        std::optional<std::pair<int, int>> counts;
        auto found = listed.find(counts_key(b.name));
        if (found != listed.end() && found->second.messages && found->second.unseen) {
            auto clamp = [](std::uint32_t v) {
                return static_cast<int>(std::min<std::uint32_t>(v, INT32_MAX));
            };
            counts = std::pair{clamp(*found->second.messages), clamp(*found->second.unseen)};
        } else {
            counts = status(b.name);
            if (!counts && lost_)
                return std::unexpected(err(MailError::Kind::Unreachable,
                                           "The connection to the mail server was lost."));
        }
        out.emplace_back(b, counts);
    }
    return out;
}

// LIST with RETURN (STATUS ...): the folders and their counts in one round trip. Its LIST
// lines refresh the folder list. nullopt: the server refused it; the caller lists and counts
// the plain way, from now on.
MailResult<std::optional<std::map<std::string, MailboxCounts>>> ImapService::list_with_counts() {
    // Asking for counts makes it an extended LIST, where special-use flags come only when
    // asked for.
    std::string line = std::string("LIST \"\" \"*\" RETURN (") +
                       (has("SPECIAL-USE") ? "SPECIAL-USE " : "") + "STATUS (MESSAGES UNSEEN))";
    std::string raw;
    capture_ = &raw;
    ++g_folder_commands;
    int rc = mailimap_custom_command(imap_, line.c_str());
    capture_ = nullptr;
    if (rc == MAILIMAP_ERROR_CUSTOM_COMMAND) { // offered but refused: not asked again
        list_status_off_ = true;
        return std::optional<std::map<std::string, MailboxCounts>>();
    }
    if (rc != MAILIMAP_NO_ERROR) {
        if (is_stream_error(rc))
            return std::unexpected(note(rc, "list the folders"));
        // An answer libetpan could not read may have left the rest of it unread: this
        // connection is done. This server is asked per folder from now on, starting on a new
        // connection now.
        list_status_off_ = true;
        lost_ = true;
        drop();
        heard_ms_ = now_ms() + std::chrono::milliseconds(timeouts_.connect).count();
        if (auto c = connect(); !c)
            return std::unexpected(c.error());
        lost_ = false;
        return std::optional<std::map<std::string, MailboxCounts>>();
    }
    clist* result =
        imap_->imap_response_info ? imap_->imap_response_info->rsp_mailbox_list : nullptr;
    boxes_ = mailboxes_from(result);
    return std::optional(parse_status_answers(raw));
}

MailResult<std::vector<Mailbox>> ImapService::list_mailboxes() {
    if (boxes_)
        return *boxes_;
    clist* result = nullptr;
    int rc = mailimap_list(imap_, "", "*", &result);
    if (rc != MAILIMAP_NO_ERROR)
        return std::unexpected(note(rc, "list the folders"));
    auto out = mailboxes_from(result);
    mailimap_list_result_free(result);
    boxes_ = out;
    return out;
}

// The selectable folders of a LIST answer, each with its id: its special use, else a common
// name standing in for one, else its name encoded.
std::vector<Mailbox> ImapService::mailboxes_from(clist* listed) {
    struct Entry {
        std::string name;
        std::string use;
    };
    std::vector<Entry> entries;
    for (clistiter* it = listed ? clist_begin(listed) : nullptr; it; it = clist_next(it)) {
        auto* mb = static_cast<mailimap_mailbox_list*>(clist_content(it));
        if (!mb->mb_name)
            continue;
        Entry e{mb->mb_name, {}};
        bool noselect = false;
        if (mb->mb_flag) {
            if (mb->mb_flag->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG &&
                mb->mb_flag->mbf_sflag == MAILIMAP_MBX_LIST_SFLAG_NOSELECT)
                noselect = true;
            for (clistiter* f = mb->mb_flag->mbf_oflags ? clist_begin(mb->mb_flag->mbf_oflags)
                                                        : nullptr;
                 f; f = clist_next(f)) {
                auto* of = static_cast<mailimap_mbx_list_oflag*>(clist_content(f));
                if (of->of_type != MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT || !of->of_flag_ext)
                    continue;
                std::string flag = lower(of->of_flag_ext);
                if (flag == "noselect" || flag == "nonexistent")
                    noselect = true;
                static const std::map<std::string, std::string> uses{{"sent", "sent"},
                                                                     {"drafts", "drafts"},
                                                                     {"junk", "spam"},
                                                                     {"archive", "archive"},
                                                                     {"trash", "trash"}};
                if (auto u = uses.find(flag); u != uses.end())
                    e.use = u->second;
            }
        }
        if (!noselect)
            entries.push_back(std::move(e));
    }
    // Common names stand in where the server marks no special use.
    static const std::vector<std::pair<std::string, std::string>> fallbacks{
        {"sent", "sent"},           {"sent items", "sent"},
        {"sent messages", "sent"},  {"drafts", "drafts"},
        {"junk", "spam"},           {"spam", "spam"},
        {"archive", "archive"},     {"trash", "trash"},
        {"deleted items", "trash"}, {"deleted messages", "trash"}};
    std::set<std::string> taken;
    for (auto& e : entries)
        if (!e.use.empty())
            taken.insert(e.use);
    for (auto& e : entries) {
        if (!e.use.empty() || lower(e.name) == "inbox")
            continue;
        for (auto& [n, use] : fallbacks)
            if (lower(e.name) == n && !taken.contains(use)) {
                e.use = use;
                taken.insert(use);
                break;
            }
    }
    std::vector<Mailbox> out;
    std::set<std::string> used;
    for (auto& e : entries) {
        std::string id = lower(e.name) == "inbox" ? "inbox" : e.use;
        if (id.empty() || used.contains(id))
            id = encode_folder_id(e.name);
        used.insert(id);
        out.push_back({e.name, id});
    }
    return out;
}

MailResult<std::string> ImapService::mailbox_for(const std::string& folder_id) {
    auto boxes = list_mailboxes();
    if (!boxes)
        return std::unexpected(boxes.error());
    for (const auto& b : *boxes)
        if (b.id == folder_id)
            return b.name;
    return std::unexpected(err(MailError::Kind::NotFound, "Folder not found"));
}

// `news_in`: the last command already brought the server's pending updates, skip the NOOP.
MailResult<std::string> ImapService::select_folder(const std::string& folder_id, bool news_in) {
    auto name = mailbox_for(folder_id);
    if (!name)
        return name;
    if (*name == current_ && imap_->imap_selection_info && news_in)
        return name;
    if (*name == current_ && imap_->imap_selection_info) {
        // Already open: a NOOP makes the server announce new mail and expunges first.
        ++g_folder_commands;
        int rc = mailimap_noop(imap_);
        if (rc == MAILIMAP_NO_ERROR)
            return name;
        if (lost_ || is_stream_error(rc))
            return std::unexpected(note(rc, "open the folder"));
    }
    warm_.reset(); // a new selection
    std::uint64_t modseq = 0;
    ++g_folder_commands;
    int rc = has("CONDSTORE") ? mailimap_select_condstore(imap_, name->c_str(), &modseq)
                              : mailimap_select(imap_, name->c_str());
    if (rc != MAILIMAP_NO_ERROR) {
        current_.clear();
        modseq_ = 0;
        return std::unexpected(note(rc, "open the folder"));
    }
    current_ = *name;
    modseq_ = modseq;
    return name;
}

std::uint32_t ImapService::selected_exists() const {
    return imap_->imap_selection_info ? imap_->imap_selection_info->sel_exists : 0;
}

// The plain first page again while its folder is still selected, in one UID FETCH: the
// page's FLAGS (with CONDSTORE only those changed since `w.modseq`) and `top+1:*`, which
// answers with any newer message the connection already knows of. Being a UID command, it
// also brings the server's pending EXISTS and EXPUNGE, which libetpan applies to
// `sel_exists` and lists in `rsp_expunged`. The page is still exact when the count is the
// page's before and after, this FETCH announced no expunge, and nothing came above `top`:
// an expunge announced by an earlier command that left the count alone was matched by mail
// the connection already knows of, and `top+1:*` returns that. nullopt: the folder moved or
// the server refused; list afresh. `news_in`: the FETCH went through, its updates are in.
MailResult<std::optional<MessagePage>> ImapService::warm_page(WarmPage& w, bool& news_in) {
    if (w.box != current_ || !imap_->imap_selection_info || uidvalidity() != w.validity ||
        selected_exists() != w.exists)
        return std::nullopt;
    std::uint32_t top = w.uids.empty() ? 0 : *std::max_element(w.uids.begin(), w.uids.end());
    mailimap_set* set = uid_set(w.uids);
    mailimap_set_add_interval(set, top + 1, 0); // 0 is `*`
    auto flags = fetch_set(set, Items::Flags, w.modseq);
    if (!flags) {
        if (lost_)
            return std::unexpected(flags.error());
        return std::nullopt;
    }
    news_in = true;
    clist* expunged = imap_->imap_response_info ? imap_->imap_response_info->rsp_expunged : nullptr;
    if ((expunged && clist_count(expunged) > 0) || selected_exists() != w.exists ||
        uidvalidity() != w.validity)
        return std::nullopt;
    std::set<std::uint32_t> listed(w.uids.begin(), w.uids.end());
    std::size_t answered = 0;
    for (const auto& [u, f] : *flags) {
        if (u > top)
            return std::nullopt; // new mail
        answered += listed.contains(u) && f.has_flags;
    }
    // Without CHANGEDSINCE every listed message answers; a missing one was expunged.
    if (w.modseq == 0 && answered != listed.size())
        return std::nullopt;
    std::map<std::uint32_t, std::pair<bool, bool>> changed;
    for (auto& r : w.rows) {
        auto f = flags->find(r.uid);
        if (f == flags->end() || !f->second.has_flags)
            continue;
        if (r.seen != f->second.seen || r.flagged != f->second.flagged)
            changed[r.uid] = {f->second.seen, f->second.flagged};
        r.seen = f->second.seen;
        r.flagged = f->second.flagged;
    }
    // Every page row changed above the old mark was just returned, so the page is current
    // up to the highest MODSEQ among them.
    if (w.modseq > 0)
        for (const auto& [u, f] : *flags)
            if (listed.contains(u))
                w.modseq = std::max(w.modseq, f.modseq);
    if (db_ && !changed.empty())
        store_flags(cache_account(), w.box, w.validity, changed);
    MessagePage page;
    page.result_size_estimate = w.estimate;
    page.next_page_token = w.next_token;
    for (const auto& r : w.rows)
        page.messages.push_back(row_json(r, w.folder_id, w.validity));
    warm_ = std::move(w);
    return page;
}

std::uint32_t ImapService::uidvalidity() const {
    return imap_->imap_selection_info ? imap_->imap_selection_info->sel_uidvalidity : 0;
}

std::optional<std::pair<int, int>> ImapService::status(const std::string& name) {
    mailimap_status_att_list* atts = mailimap_status_att_list_new_empty();
    mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_MESSAGES);
    mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_UNSEEN);
    mailimap_mailbox_data_status* st = nullptr;
    ++g_folder_commands;
    int rc = mailimap_status(imap_, name.c_str(), atts, &st);
    mailimap_status_att_list_free(atts);
    if (rc != MAILIMAP_NO_ERROR) {
        note(rc, "count the messages");
        return std::nullopt;
    }
    if (!st) // an OK without the STATUS answer
        return std::nullopt;
    std::pair<int, int> r{0, 0};
    for (clistiter* it = clist_begin(st->st_info_list); it; it = clist_next(it)) {
        auto* i = static_cast<mailimap_status_info*>(clist_content(it));
        if (i->st_att == MAILIMAP_STATUS_ATT_MESSAGES)
            r.first = static_cast<int>(i->st_value);
        else if (i->st_att == MAILIMAP_STATUS_ATT_UNSEEN)
            r.second = static_cast<int>(i->st_value);
    }
    mailimap_mailbox_data_status_free(st);
    return r;
}

// Our own UID SEARCH line: every word is a quoted string or a literal.
MailResult<std::vector<std::uint32_t>> ImapService::search(int flag_type,
                                                           const std::vector<std::string>& words) {
    bool ascii = true;
    for (const auto& w : words)
        for (unsigned char c : w)
            if (c >= 0x80)
                ascii = false;
    std::string line = "UID SEARCH";
    if (!ascii)
        line += " CHARSET UTF-8";
    if (flag_type == MAILIMAP_SEARCH_KEY_FLAGGED)
        line += " FLAGGED";
    else if (flag_type == MAILIMAP_SEARCH_KEY_UNSEEN)
        line += " UNSEEN";
    bool lp = has("LITERAL+");
    for (const auto& w : words) {
        auto s = imap_string(w, lp);
        if (!s)
            return std::unexpected(
                err(MailError::Kind::Invalid,
                    "The search text has characters the mail server cannot take."));
        line += " TEXT " + *s;
    }
    if (flag_type < 0 && words.empty())
        line += " ALL";
    return uid_search(line);
}

// Sends a UID SEARCH line built by the caller and answers the UIDs found.
MailResult<std::vector<std::uint32_t>> ImapService::uid_search(const std::string& line) {
    ++g_folder_commands;
    int rc = mailimap_custom_command(imap_, line.c_str());
    if (rc != MAILIMAP_NO_ERROR)
        return std::unexpected(note(rc, "search"));
    std::vector<std::uint32_t> out;
    clist* result =
        imap_->imap_response_info ? imap_->imap_response_info->rsp_search_result : nullptr;
    for (clistiter* it = result ? clist_begin(result) : nullptr; it; it = clist_next(it))
        out.push_back(*static_cast<std::uint32_t*>(clist_content(it)));
    return out;
}

// UIDs of the last `n` messages by sequence number (`*` also catches mail not yet counted).
MailResult<std::vector<std::uint32_t>> ImapService::newest_uids(std::uint32_t exists, int n) {
    if (exists == 0)
        return std::vector<std::uint32_t>{};
    std::uint32_t lo = exists > static_cast<std::uint32_t>(n) ? exists - n + 1 : 1;
    std::string line = "UID SEARCH " + std::to_string(lo) + ":*";
    return uid_search(line);
}

// `headers` false: UID and FLAGS only (refreshing cached rows).
MailResult<std::map<std::uint32_t, Row>>
ImapService::fetch_rows(const std::vector<std::uint32_t>& uids, bool full, bool headers) {
    if (uids.empty())
        return std::map<std::uint32_t, Row>{};
    if (headers)
        g_envelopes += uids.size();
    return fetch_set(uid_set(uids),
                     !headers ? Items::Flags
                     : full   ? Items::Full
                              : Items::Headers,
                     0);
}

// Takes `set`. `changed_since` > 0: only messages whose MODSEQ is above it (CONDSTORE).
MailResult<std::map<std::uint32_t, Row>> ImapService::fetch_set(mailimap_set* set, Items items,
                                                                std::uint64_t changed_since) {
    const bool headers = items == Items::Headers || items == Items::Full || items == Items::Outline;
    std::map<std::uint32_t, Row> rows;
    mailimap_fetch_type* ft = mailimap_fetch_type_new_fetch_att_list_empty();
    mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_uid());
    if (items == Items::Structure)
        mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_bodystructure());
    else
        mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_flags());
    if (headers) {
        mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_envelope());
        mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_rfc822_size());
        mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_bodystructure());
    }
    if (items == Items::Full)
        mailimap_fetch_type_new_fetch_att_list_add(
            ft, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
    if (items == Items::Outline)
        mailimap_fetch_type_new_fetch_att_list_add(
            ft, mailimap_fetch_att_new_body_peek_section(mailimap_section_new_header()));
    clist* result = nullptr;
    ++g_folder_commands;
    int rc = changed_since > 0
                 ? mailimap_uid_fetch_changedsince(imap_, set, ft, changed_since, &result)
                 : mailimap_uid_fetch(imap_, set, ft, &result);
    mailimap_fetch_type_free(ft);
    mailimap_set_free(set);
    if (rc != MAILIMAP_NO_ERROR)
        return std::unexpected(note(rc, "read the messages"));
    for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
        auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
        Row row;
        mailimap_envelope* envelope = nullptr; // read once the structure has named a charset
        for (clistiter* j = clist_begin(att->att_list); j; j = clist_next(j)) {
            auto* item = static_cast<mailimap_msg_att_item*>(clist_content(j));
            if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
                row.has_flags = true;
                clist* flags = item->att_data.att_dyn->att_list;
                for (clistiter* f = flags ? clist_begin(flags) : nullptr; f; f = clist_next(f)) {
                    auto* ff = static_cast<mailimap_flag_fetch*>(clist_content(f));
                    if (ff->fl_type != MAILIMAP_FLAG_FETCH_OTHER || !ff->fl_flag)
                        continue;
                    if (ff->fl_flag->fl_type == MAILIMAP_FLAG_SEEN)
                        row.seen = true;
                    else if (ff->fl_flag->fl_type == MAILIMAP_FLAG_FLAGGED)
                        row.flagged = true;
                }
                continue;
            }
            if (item->att_type == MAILIMAP_MSG_ATT_ITEM_EXTENSION) {
                auto* ext = item->att_data.att_extension_data;
                if (ext && ext->ext_extension == &mailimap_extension_condstore &&
                    ext->ext_type == MAILIMAP_CONDSTORE_TYPE_FETCH_DATA && ext->ext_data)
                    row.modseq = static_cast<mailimap_condstore_fetch_mod_resp*>(ext->ext_data)
                                     ->cs_modseq_value;
                continue;
            }
            auto* st = item->att_data.att_static;
            switch (st->att_type) {
            case MAILIMAP_MSG_ATT_UID:
                row.uid = st->att_data.att_uid;
                break;
            case MAILIMAP_MSG_ATT_RFC822_SIZE:
                row.size = st->att_data.att_rfc822_size;
                break;
            case MAILIMAP_MSG_ATT_BODYSTRUCTURE:
                row.attachments = count_attachments(st->att_data.att_bodystructure);
                {
                    std::vector<ListedAttachment> listed;
                    int leaves = 0;
                    list_attachments(st->att_data.att_bodystructure, leaves, listed);
                    row.attachment_list = std::move(listed);
                }
                row.text_part = preview_part(st->att_data.att_bodystructure);
                row.structure = true;
                if (items == Items::Outline) {
                    std::vector<std::uint32_t> path;
                    int leaves = 0;
                    row.outline = outline_of(st->att_data.att_bodystructure, path, leaves);
                }
                break;
            case MAILIMAP_MSG_ATT_BODY_SECTION: {
                auto* sec = st->att_data.att_body_section;
                std::string bytes = sec->sec_body_part
                                        ? std::string(sec->sec_body_part, sec->sec_length)
                                        : std::string();
                if (items == Items::Outline)
                    row.header = std::move(bytes);
                else
                    row.body = std::move(bytes);
                break;
            }
            case MAILIMAP_MSG_ATT_ENVELOPE:
                envelope = st->att_data.att_env;
                break;
            default:
                break;
            }
        }
        if (envelope) {
            const std::string charset = row.text_part ? row.text_part->decode.charset : "";
            if (envelope->env_subject)
                row.subject = decode_header_text(envelope->env_subject, charset);
            if (envelope->env_date)
                row.date = to_valid_utf8(envelope->env_date, charset);
            if (envelope->env_from)
                row.from = address_text(envelope->env_from->frm_list, charset);
            if (envelope->env_to)
                row.to = address_text(envelope->env_to->to_list, charset);
            if (envelope->env_cc)
                row.cc = address_text(envelope->env_cc->cc_list, charset);
        }
        if (row.uid != 0)
            rows[row.uid] = std::move(row);
    }
    mailimap_fetch_list_free(result);
    if (items == Items::Flags)
        g_flag_rows += rows.size();
    if (items == Items::Full)
        g_whole_messages += rows.size();
    return rows;
}

namespace {
// Walks a UID FETCH answer: each message's UID (0 if it came without one) and its body
// sections in the order the server sent them.
template <class F> void each_fetched_section(clist* result, F&& message) {
    for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
        auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
        std::uint32_t uid = 0;
        std::vector<const mailimap_msg_att_body_section*> sections;
        for (clistiter* j = clist_begin(att->att_list); j; j = clist_next(j)) {
            auto* item = static_cast<mailimap_msg_att_item*>(clist_content(j));
            if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC)
                continue;
            auto* st = item->att_data.att_static;
            if (st->att_type == MAILIMAP_MSG_ATT_UID)
                uid = st->att_data.att_uid;
            else if (st->att_type == MAILIMAP_MSG_ATT_BODY_SECTION)
                sections.push_back(st->att_data.att_body_section);
        }
        message(uid, sections);
    }
}
} // namespace

// The first bytes of one body section of each message, uid -> bytes. PEEK: listing must
// not mark anything read.
MailResult<std::map<std::uint32_t, std::string>>
ImapService::fetch_partial(const std::vector<std::uint32_t>& uids,
                           const std::vector<std::uint32_t>& path) {
    std::map<std::uint32_t, std::string> out;
    if (uids.empty())
        return out;
    clist* ids = clist_new();
    for (auto n : path)
        clist_append(ids, mailimap_number_alloc_new(n));
    mailimap_section* section = mailimap_section_new_part(mailimap_section_part_new(ids));
    mailimap_fetch_type* ft = mailimap_fetch_type_new_fetch_att_list_empty();
    mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(
        ft, mailimap_fetch_att_new_body_peek_section_partial(section, 0, kSnippetBytes));
    mailimap_set* set = uid_set(uids);
    clist* result = nullptr;
    ++g_folder_commands;
    int rc = mailimap_uid_fetch(imap_, set, ft, &result);
    mailimap_fetch_type_free(ft);
    mailimap_set_free(set);
    if (rc != MAILIMAP_NO_ERROR)
        return std::unexpected(note(rc, "read the messages"));
    g_snippet_bodies += uids.size();
    each_fetched_section(
        result,
        [&](std::uint32_t uid, const std::vector<const mailimap_msg_att_body_section*>& sections) {
            if (uid == 0 || sections.empty())
                return;
            const auto* sec = sections.back();
            out[uid] = sec->sec_body_part ? std::string(sec->sec_body_part, sec->sec_length)
                                          : std::string();
        });
    mailimap_fetch_list_free(result);
    return out;
}

// One message's row with its parts and header block, for opening it part by part.
MailResult<std::map<std::uint32_t, Row>> ImapService::fetch_outline(std::uint32_t uid) {
    ++g_envelopes;
    return fetch_set(mailimap_set_new_single(uid), Items::Outline, 0);
}

// Sections of one message by key (see section_of), in one UID FETCH. PEEK: opening a message
// marks nothing read. A section the server did not answer is missing from the map.
MailResult<std::map<std::string, std::string>>
ImapService::fetch_sections(std::uint32_t uid, const std::vector<std::string>& sections) {
    std::map<std::string, std::string> out;
    if (sections.empty())
        return out;
    mailimap_fetch_type* ft = mailimap_fetch_type_new_fetch_att_list_empty();
    mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_uid());
    for (const auto& key : sections) {
        mailimap_section* section = section_of(key);
        if (!section) {
            mailimap_fetch_type_free(ft);
            return std::unexpected(err(MailError::Kind::Invalid, "The message part is not valid."));
        }
        mailimap_fetch_type_new_fetch_att_list_add(
            ft, mailimap_fetch_att_new_body_peek_section(section));
    }
    mailimap_set* set = mailimap_set_new_single(uid);
    clist* result = nullptr;
    ++g_folder_commands;
    int rc = mailimap_uid_fetch(imap_, set, ft, &result);
    mailimap_fetch_type_free(ft);
    mailimap_set_free(set);
    if (rc != MAILIMAP_NO_ERROR)
        return std::unexpected(note(rc, "read the message"));
    each_fetched_section(
        result, [&](std::uint32_t got_uid,
                    const std::vector<const mailimap_msg_att_body_section*>& sections) {
            if (got_uid != uid) // an unsolicited FETCH of another message is not this one
                return;
            for (const auto* sec : sections) {
                std::string key = section_key(sec->sec_section);
                if (!key.empty())
                    out[key] = sec->sec_body_part ? std::string(sec->sec_body_part, sec->sec_length)
                                                  : std::string();
            }
        });
    mailimap_fetch_list_free(result);
    return out;
}

// Gives every row without a preview its snippet; returns the UIDs it filled. Rows cached
// before previews were kept first get their BODYSTRUCTURE in one light FETCH. Then one
// partial UID FETCH per distinct section (on a usual page a single one). A server refusing
// these leaves the previews empty for now rather than failing the listing.
MailResult<std::vector<std::uint32_t>>
ImapService::fill_snippets(std::map<std::uint32_t, Row>& rows) {
    std::vector<std::uint32_t> unknown, filled;
    for (const auto& [u, r] : rows)
        if (!r.snippet && !r.structure)
            unknown.push_back(u);
    if (!unknown.empty()) {
        auto parts = fetch_set(uid_set(unknown), Items::Structure, 0);
        if (!parts && lost_)
            return std::unexpected(parts.error());
        if (parts) {
            for (auto& [u, p] : *parts) {
                auto it = rows.find(u);
                if (it == rows.end())
                    continue;
                it->second.structure = true;
                it->second.text_part = std::move(p.text_part);
            }
        }
    }
    std::map<std::string, std::vector<std::uint32_t>> by_section;
    for (auto& [u, r] : rows) {
        if (r.snippet || !r.structure)
            continue;
        if (!r.text_part || r.text_part->size == 0) {
            r.snippet = std::string();
            filled.push_back(u);
            continue;
        }
        by_section[section_text(r.text_part->path)].push_back(u);
    }
    for (const auto& [section, uids] : by_section) {
        auto bodies = fetch_partial(uids, rows.at(uids.front()).text_part->path);
        if (!bodies) {
            if (lost_)
                return std::unexpected(bodies.error());
            continue;
        }
        for (auto u : uids) {
            auto b = bodies->find(u);
            if (b == bodies->end())
                continue; // expunged meanwhile
            Row& r = rows.at(u);
            r.snippet = snippet_from_part(b->second, r.text_part->decode);
            filled.push_back(u);
        }
    }
    return filled;
}

json ImapService::row_json(const Row& row, const std::string& folder_id,
                           std::uint32_t validity) const {
    std::string id = encode_message_id({folder_id, validity, row.uid, tag_});
    json labels = json::array();
    if (const char* l = label_of(folder_id))
        labels.push_back(l);
    if (!row.seen)
        labels.push_back("UNREAD");
    if (row.flagged)
        labels.push_back("STARRED");
    std::string ts = date_to_iso(row.date);
    json listed = json::array();
    if (row.attachment_list && static_cast<int>(row.attachment_list->size()) == row.attachments)
        for (const auto& a : *row.attachment_list)
            listed.push_back({{"filename", a.filename},
                              {"mime_type", a.mime_type},
                              {"size", a.size},
                              {"attachment_id", "part-" + std::to_string(a.index)},
                              {"attachment_index", a.index}});
    json out = json{{"id", id},
                {"thread_id", id},
                {"subject", row.subject.empty() ? "(No Subject)" : row.subject},
                {"from", row.from},
                {"to", row.to},
                {"cc", row.cc},
                {"date", row.date.empty() ? ts : row.date},
                {"timestamp", ts},
                {"snippet", row.snippet.value_or("")},
                {"is_unread", !row.seen},
                {"is_starred", row.flagged},
                {"labels", labels},
                {"is_preview", true},
                {"attachment_count", row.attachments},
                {"size_estimate", row.size}};
    // Only a whole list: a row that lists fewer than it counts leaves the list to the message.
    if (row.attachments > 0 && listed.size() == static_cast<std::size_t>(row.attachments))
        out["attachments"] = std::move(listed);
    return out;
}

} // namespace sidecar::mail::imap_internal

namespace sidecar::mail {

std::uint64_t envelopes_fetched() {
    return imap_internal::g_envelopes.load();
}

std::uint64_t flag_rows_fetched() {
    return imap_internal::g_flag_rows.load();
}

std::uint64_t snippet_bodies_fetched() {
    return imap_internal::g_snippet_bodies.load();
}

std::uint64_t folder_commands_sent() {
    return imap_internal::g_folder_commands.load();
}

std::uint64_t whole_messages_fetched() {
    return imap_internal::g_whole_messages.load();
}

} // namespace sidecar::mail
