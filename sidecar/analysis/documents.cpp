// PDF, office documents and SVG drawings.
#include "sidecar/analysis/readers.hpp"
#include "sidecar/analysis/text.hpp"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace sidecar::analysis {
namespace {

// Poppler keeps one error function for the whole process, so it is replaced a single time;
// call_once makes threads that reach their first PDF together wait for each other.
void quiet_poppler() {
    static std::once_flag once;
    std::call_once(
        once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// The words may carry a verb too, as in "scanned pages were". Zero takes the plural.
std::string plural(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One entry of a zip, within `cap` bytes uncompressed; nullopt when missing or too large.
std::optional<std::string> zip_entry(zip_t* archive, const char* name, std::size_t cap,
                                     bool& too_large) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(archive, name, 0, &st) != 0)
        return std::nullopt;
    // The size in the zip's directory turns an oversized entry away before anything is unpacked,
    // but it counts only where libzip marks the field as valid.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > cap) {
        too_large = true;
        return std::nullopt;
    }
    zip_file_t* f = zip_fopen(archive, name, 0);
    if (!f)
        return std::nullopt;
    std::string out;
    char buf[65536];
    // The declared size may lie; what is read counts.
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) {
        // Tested before appending, so `out` stays within the cap. With a cap of 100,000 and full
        // reads of 65,536, the second read would make 131,072: the entry is given up whole, not
        // cut.
        if (out.size() + static_cast<std::size_t>(n) > cap) {
            too_large = true;
            zip_fclose(f);
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    zip_fclose(f);
    return out;
}

// Opens a zip held in memory. The source borrows the caller's bytes (the 0 means libzip will not
// free them), so they must outlive this object. `archive` stays null when opening fails, and
// callers test it before anything else. Pass it by reference, since the destructor gives up the
// handle.
struct Zip {
    zip_t* archive = nullptr;
    explicit Zip(std::string_view bytes) {
        zip_error_t err;
        zip_error_init(&err);
        zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
        if (src) {
            archive = zip_open_from_source(src, ZIP_RDONLY, &err);
            // A successful open takes over the source; after a failed one it is still ours to
            // free.
            if (!archive)
                zip_source_free(src);
        }
        zip_error_fini(&err);
    }
    ~Zip() {
        // Discarding closes the archive without writing and releases the source with it.
        if (archive)
            zip_discard(archive);
    }
    // Needs an open archive. The cap of 100,000 entries bounds the work and memory a huge
    // directory can cost.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        const zip_int64_t n = zip_get_num_entries(archive, 0);
        for (zip_int64_t i = 0; i < n && i < 100000; ++i)
            if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0))
                out.emplace_back(name);
        return out;
    }
};

// The text of an XML part: text nodes in order; a paragraph (and a line break or a table
// cell) ends a line. Entities are not expanded and nothing is loaded from anywhere.
std::string xml_text(const std::string& xml) {
    xmlTextReaderPtr reader =
        xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!reader)
        return {};
    std::string out;
    // Read gives 1 for each node, 0 at the end and a negative value on malformed XML, so a damaged
    // part still yields the text before the damage.
    while (xmlTextReaderRead(reader) == 1) {
        const int type = xmlTextReaderNodeType(reader);
        const char* local = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader));
        // The local name has no namespace prefix, so the paragraph tags of the different formats
        // all arrive as "p".
        const std::string_view name = local ? local : "";
        // Blank text arrives as significant where xml:space preserves it, as in a run holding a
        // single space; without it words would join. Indentation between tags has another type and
        // is dropped.
        if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
            type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) {
            if (const xmlChar* v = xmlTextReaderConstValue(reader))
                out += reinterpret_cast<const char*>(v);
        } else if (type == XML_READER_TYPE_ELEMENT) {
            // These act on the opening tag because an empty element such as <w:tab/> gets no end
            // event. The space for a cell keeps neighbouring cells apart: "12" and "34" do not
            // become "1234".
            if (name == "tab")
                out += '\t';
            else if (name == "br" || name == "cr" || name == "line-break")
                out += '\n';
            else if (name == "s")
                out += ' ';
            else if (name == "tc" || name == "table-cell" || name == "c")
                out += ' ';
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            // w:p, a:p (slides), text:p, text:h; si is a spreadsheet's shared string
            if (name == "p" || name == "h" || name == "si" || name == "tr" || name == "table-row")
                out += "\n\n";
        }
    }
    xmlFreeTextReader(reader);
    return out;
}

// "ppt/slides/slide10.xml" after "slide9.xml". The numbers are compared as digits, of any
// length: a name is outside text.
bool numbered_before(const std::string& a, const std::string& b) {
    // Takes the digits just before the last dot and drops leading zeros: "slide007.xml" gives "7",
    // and a name without digits gives an empty string, which sorts first. The name must contain a
    // dot; text_parts passes names that end in ".xml".
    auto number = [](std::string_view s) {
        const auto end = s.rfind('.');
        auto begin = end;
        while (begin > 0 && std::isdigit(static_cast<unsigned char>(s[begin - 1])))
            --begin;
        const auto digits = s.substr(begin, end - begin);
        return digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    };
    const auto x = number(a), y = number(b);
    // Without leading zeros the longer number is the larger, and equal lengths compare correctly
    // as text: "9" comes before "10" by length, "10" before "12" by digits.
    return x.size() != y.size() ? x.size() < y.size() : x < y;
}

// The XML parts that hold an office document's text, in reading order.
std::vector<std::string> text_parts(const Zip& zip) {
    const auto names = zip.names();
    auto has = [&](const std::string& n) { return std::ranges::find(names, n) != names.end(); };
    if (has("word/document.xml"))
        return {"word/document.xml"};
    // Both names are required, so a zip that merely holds some content.xml is not taken for a
    // document.
    if (has("content.xml") && has("mimetype"))
        return {"content.xml"};
    std::vector<std::string> slides;
    for (const auto& n : names)
        if (n.starts_with("ppt/slides/slide") && n.ends_with(".xml"))
            slides.push_back(n);
    if (!slides.empty()) {
        // The zip's directory may list slides in any order. Sorting also decides which slides are
        // lost when read_office runs out of budget: the last ones.
        std::ranges::sort(slides, numbered_before);
        return slides;
    }
    // A spreadsheet's text comes from its shared strings; numbers stored in the sheets are not
    // read.
    if (has("xl/sharedStrings.xml"))
        return {"xl/sharedStrings.xml"};
    return {};
}

} // namespace

bool is_office_zip(std::string_view bytes) {
    // The signature test spares other input the cost of opening an archive. After it the directory
    // alone is read, and text_parts decides, so this agrees with read_office on what counts as an
    // office document.
    if (!bytes.starts_with("PK\x03\x04"))
        return false;
    Zip zip(bytes);
    return zip.archive && !text_parts(zip).empty();
}

Reading read_office(std::string_view bytes, const Limits& limits) {
    Reading r;
    Zip zip(bytes);
    if (!zip.archive) {
        r.readable = false;
        return r;
    }
    const auto parts = text_parts(zip);
    if (parts.empty()) {
        r.readable = false;
        return r;
    }
    // One budget covers all parts together. With 10 MB and slides of 6, 3 and 2 MB, 1 MB is left
    // for the third, which stops the loop; the text of the first two is kept.
    std::size_t budget = limits.max_zip_entry_bytes;
    std::string text;
    for (const auto& part : parts) {
        bool too_large = false;
        auto xml = zip_entry(zip.archive, part.c_str(), budget, too_large);
        if (too_large) {
            r.warnings.push_back(
                "Part of this document is too large to read; the rest was left out.");
            break;
        }
        if (!xml)
            continue;
        budget -= std::min(budget, xml->size());
        text += xml_text(*xml);
        text += "\n\n";
        // Counts the parts that were read: the slides of a presentation, or 1 for the other
        // formats.
        ++r.pages;
    }
    r.pages_read = r.pages;
    r.text = tidy_text(clean_text(text));
    return r;
}

// Walks the drawing as xml_text does an office part, so labels, titles and descriptions come out
// in file order; shapes and attributes add nothing.
Reading read_svg(std::string_view bytes) {
    Reading r;
    r.format = "SVG";
    const std::string xml(bytes);
    r.text = tidy_text(clean_text(xml_text(xml)));
    return r;
}

// Goes page by page, taking the text layer first and OCR where it is nearly empty. Running out of
// time, pages or text space ends the loop but keeps what was read, with a warning. The document
// reads straight from `bytes`, which must stay alive throughout.
Reading read_pdf(std::string_view bytes, const Limits& limits, Clock::time_point deadline) {
    quiet_poppler();
    Reading r;
    r.format = "PDF";
    // Poppler takes the length as an int, so a larger size would not survive the cast below.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        r.readable = false;
        return r;
    }
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) {
        r.readable = false;
        return r;
    }
    if (doc->is_locked()) {
        r.warnings.push_back("This PDF is protected with a password, so its text cannot be read.");
        return r;
    }
    r.pages = doc->pages();
    const int last = std::min(r.pages, limits.max_pdf_pages);
    int scanned = 0, scanned_skipped = 0;
    bool out_of_time = false;
    std::string text;
    for (int i = 0; i < last; ++i) {
        if (Clock::now() >= deadline) {
            out_of_time = true;
            break;
        }
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page)
            continue;
        const auto utf8 = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
        std::string page_text = clean_text(std::string_view(utf8.data(), utf8.size()));
        // Three words is the threshold so that a scan with a stray "Page 4" in its text layer
        // still goes to OCR.
        if (word_count(page_text) < 3) {
            // No text layer: a scanned page, read by OCR while the caps allow.
            if (scanned < limits.max_scanned_pages) {
                poppler::page_renderer renderer;
                renderer.set_image_format(poppler::image::format_gray8);
                const auto box = page->page_rect();
                // About 150 dpi, never past the picture cap.
                double dpi = 150;
                const double points = std::max(1.0, box.width() * box.height());
                // Pixels are points times (dpi / 72) squared, solved here for dpi. An A4 page of
                // 595 by 842 points makes about 2.17 million pixels at 150 dpi; a cap of 1,000,000
                // would lower it to about 102.
                dpi = std::min(
                    dpi, 72.0 * std::sqrt(static_cast<double>(limits.max_picture_pixels) / points));
                poppler::image img = renderer.render_page(page.get(), dpi, dpi);
                if (img.is_valid()) {
                    auto ocr = ocr_gray(reinterpret_cast<const unsigned char*>(img.const_data()),
                                        img.width(), img.height(), img.bytes_per_row(), deadline);
                    // A weak or empty OCR result is dropped, and the few words of the text layer
                    // stay.
                    if (ocr.confidence >= 50 && word_count(ocr.text) >= 1) {
                        page_text = ocr.text;
                        r.text_by_ocr = true;
                    }
                    // The loop ends further down, after this page's text has been added.
                    if (ocr.cut_short)
                        out_of_time = true;
                }
                ++scanned;
            } else {
                ++scanned_skipped;
            }
        }
        text += page_text;
        text += "\n\n";
        // The number of the last page reached, which the warning below words as "the first N
        // pages".
        r.pages_read = i + 1;
        if (text.size() > limits.max_text_bytes)
            break;
        if (out_of_time)
            break;
    }
    r.text = tidy_text(text);
    // Measured again after tidying, which can change the length.
    if (r.text.size() > limits.max_text_bytes) {
        r.text = cut_utf8(r.text, limits.max_text_bytes);
        r.warnings.push_back("The text is long; only the first " +
                             with_thousands(limits.max_text_bytes / 1000) + " KB were read.");
    }
    if (r.pages_read < r.pages)
        r.warnings.push_back("Only the first " + plural(r.pages_read, "page", "pages") + " of " +
                             std::to_string(r.pages) + " were read" +
                             (out_of_time ? " in the time an analysis may take." : "."));
    // With a cap of 5 and 8 such pages reached, this says that 3 scanned pages were not read.
    if (scanned_skipped > 0)
        r.warnings.push_back(plural(scanned_skipped, "scanned page was", "scanned pages were") +
                             " not read: only the first " +
                             plural(limits.max_scanned_pages, "page", "pages") +
                             " without a text layer get text recognition.");
    return r;
}

} // namespace sidecar::analysis
