/*
 * Holds two sample mails as raw string literals and a helper that gives them network line ends.
 * The literals carry bare line feeds, so a caller passes one through crlf to get the CR LF form,
 * or uses it as it stands to try bare line feeds. Tests compare exact values taken from these
 * texts, so a change to a header, a boundary or a base64 line here can break an expectation there.
 */
#pragma once
// MIME messages shared by the parser tests and the fuzz loop.
#include <string>

namespace sidecar::testing {

// Meant for text with bare line feeds: a second pass would turn CR LF into CR CR LF.
inline std::string crlf(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The files are expected in this order: PDF, PNG, GIF. The calendar part counts as an invite, not
// as a file.
inline constexpr const char* kFull = R"(From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <jm@example.org>
To: Ann <ann@example.org>, bob@example.org
Cc: "Carl, Jr." <carl@example.org>
Subject: =?UTF-8?Q?R=C3=A9union_=E2=80=94_plan?=
Date: Tue, 15 Dec 2026 10:30:00 +0100
Message-ID: <m1@example.org>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="OUT"

--OUT
Content-Type: multipart/alternative; boundary="ALT"

--ALT
Content-Type: text/plain; charset=ISO-8859-1
Content-Transfer-Encoding: quoted-printable

Caf=E9 at ten.
--ALT
Content-Type: text/html; charset=UTF-8

<p>Caf&eacute; at ten.</p>
--ALT--
--OUT
Content-Type: text/calendar; charset=UTF-8; method=REQUEST

BEGIN:VCALENDAR
METHOD:REQUEST
BEGIN:VEVENT
SUMMARY:Team réunion
DTSTART:20261216T090000Z
END:VEVENT
END:VCALENDAR
--OUT
Content-Type: application/pdf
Content-Disposition: attachment; filename*=UTF-8''r%C3%A9sum%C3%A9%20%E2%84%96.pdf
Content-Transfer-Encoding: base64

JVBERi0xLjQK
--OUT
Content-Type: image/png; name="=?UTF-8?B?0YTQvtGC0L4ucG5n?="
Content-Transfer-Encoding: base64

iVBORw0KGgo=
--OUT
Content-Type: image/gif
Content-ID: <logo@x>
Content-Disposition: inline
Content-Transfer-Encoding: base64

R0lGODlh
--OUT--
)";

// Nested parts with the encodings a parser trips over: qp soft breaks, base64 without padding,
// RFC 2231 continuations, a message/rfc822 inside.
inline constexpr const char* kNested = R"(From: a@example.org
To: "Doe, Jane" <jane@example.org>
Subject: =?ISO-8859-1?Q?caf=E9?= =?UTF-8?B?w6k=?=
Date: 1 Dec 2026 08:00 -0000
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary=X

--X
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: quoted-printable

long line =
continued =C3=A9
--X
Content-Type: message/rfc822

Subject: inner
Content-Type: text/plain

inner body
--X
Content-Type: application/octet-stream
Content-Disposition: attachment; filename*0*=UTF-8''part%C3%A9; filename*1=".bin"
Content-Transfer-Encoding: base64

AAECAwQ
--X--
)";

} // namespace sidecar::testing
