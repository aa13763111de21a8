// CString: UTF-16 text, formatting and string loading.
#include "ui_backend.h"

#include <algorithm>
#include <cstdint>

namespace {

// Appends body right-aligned in width characters (left-aligned when leftAlign is set), or
// unchanged when it is already at least width long. Left alignment always pads with spaces,
// whatever pad is.
void AppendPadded(std::basic_string<WCHAR>& out, const std::basic_string<WCHAR>& body, int width,
                  bool leftAlign, WCHAR pad)
{
    int fill = width - static_cast<int>(body.size());
    if (fill <= 0) {
        out += body;
        return;
    }
    if (leftAlign) {
        out += body;
        out.append(static_cast<std::size_t>(fill), u' ');
    } else if (pad == u'0' && !body.empty() && (body[0] == u'-' || body[0] == u'+')) {
        // Zero padding goes between a leading sign and the digits: body "-42" with width 6 and pad
        // '0' gives fill 3 and "-00042", not "000-42".
        out += body[0];
        out.append(static_cast<std::size_t>(fill), u'0');
        out.append(body, 1, std::basic_string<WCHAR>::npos);
    } else {
        out.append(static_cast<std::size_t>(fill), pad);
        out += body;
    }
}

// Builds the digits most significant first by inserting each remainder at the front. The do-while
// makes zero give "0". For example, 255 in base 16 with upper gives "FF". The 16-character table
// limits base to 16 at most; callers pass 10 or 16.
std::basic_string<WCHAR> Digits(std::uint64_t value, unsigned base, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::basic_string<WCHAR> text;
    do {
        text.insert(text.begin(), static_cast<WCHAR>(digits[value % base]));
        value /= base;
    } while (value != 0);
    return text;
}

}  // namespace

CString CString::Left(int count) const
{
    // A negative count gives an empty string, and a count past the end gives the whole string.
    count = std::clamp(count, 0, GetLength());
    return CString(text_.c_str(), count);
}

// Both arguments are forced into range. For "abcdef", Mid(4, 10) has first 4 and available 2,
// which gives "ef". A negative count also takes the rest of the string.
CString CString::Mid(int first, int count) const
{
    first = std::clamp(first, 0, GetLength());
    int available = GetLength() - first;
    if (count < 0 || count > available)
        count = available;
    return CString(text_.c_str() + first, count);
}

int CString::Find(const WCHAR* part, int start) const
{
    // start may equal the length, so an empty part is found at the end. A null part, an
    // out-of-range start or no match gives -1.
    if (part == nullptr || start < 0 || start > GetLength())
        return -1;
    std::size_t at = text_.find(part, static_cast<std::size_t>(start));
    return at == std::basic_string<WCHAR>::npos ? -1 : static_cast<int>(at);
}

int CString::Replace(const WCHAR* oldText, const WCHAR* newText)
{
    // An empty or null oldText replaces nothing. A null newText deletes each match.
    if (oldText == nullptr || *oldText == 0)
        return 0;
    std::basic_string<WCHAR> from(oldText);
    std::basic_string<WCHAR> to(newText != nullptr ? newText : u16empty());
    int count = 0;
    // The search resumes after the inserted text, so a replacement that contains oldText is not
    // rescanned: "aa" with "a" replaced by "aa" finds matches at 0 and 2, gives "aaaa" and returns
    // 2.
    for (std::size_t at = text_.find(from); at != std::basic_string<WCHAR>::npos; at = text_.find(from, at + to.size())) {
        text_.replace(at, from.size(), to);
        ++count;
    }
    return count;
}

void CString::Format(const WCHAR* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    FormatV(format, arguments);
    va_end(arguments);
}

void CString::Format(UINT formatId, ...)
{
    CString format;
    // If the string resource is missing, this string keeps its old text and the arguments are
    // ignored.
    if (!format.LoadString(formatId))
        return;
    va_list arguments;
    va_start(arguments, formatId);
    FormatV(format, arguments);
    va_end(arguments);
}

// Supports the flags -, 0 and +, a width given by * or digits, a precision used only by %s, and
// the conversions d, i, u, x, X, c, s and %. The result is built apart and assigned only at the
// end, so the format may point into this string's own text.
void CString::FormatV(const WCHAR* format, va_list arguments)
{
    std::basic_string<WCHAR> out;
    for (const WCHAR* p = format; p != nullptr && *p != 0; ++p) {
        if (*p != u'%') {
            out += *p;
            continue;
        }
        ++p;
        bool leftAlign = false;
        bool plus = false;
        WCHAR pad = u' ';
        for (;; ++p) {
            if (*p == u'-')
                leftAlign = true;
            else if (*p == u'0')
                pad = u'0';
            else if (*p == u'+')
                plus = true;
            else
                break;
        }
        int width = 0;
        if (*p == u'*') {
            width = va_arg(arguments, int);
            ++p;
        }
        while (*p >= u'0' && *p <= u'9')
            width = width * 10 + (*p++ - u'0');
        int precision = -1;
        if (*p == u'.') {
            ++p;
            precision = 0;
            while (*p >= u'0' && *p <= u'9')
                precision = precision * 10 + (*p++ - u'0');
        }
        // Each 'l' is counted, so "%lld" reads a long long and "%ld" a long. 'h' and 'I' are
        // consumed without changing the argument size.
        int longs = 0;
        while (*p == u'l' || *p == u'h' || *p == u'I') {
            if (*p == u'l')
                ++longs;
            ++p;
        }
        std::basic_string<WCHAR> body;
        switch (*p) {
        case u'd':
        case u'i': {
            long long value = longs >= 2 ? va_arg(arguments, long long)
                              : longs == 1 ? va_arg(arguments, long) : va_arg(arguments, int);
            // The negation is done in unsigned arithmetic, so the most negative long long still
            // has its magnitude taken without overflow.
            std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
            body = Digits(magnitude, 10, false);
            if (value < 0)
                body.insert(body.begin(), u'-');
            else if (plus)
                body.insert(body.begin(), u'+');
            break;
        }
        case u'u':
        case u'x':
        case u'X': {
            unsigned long long value = longs >= 2 ? va_arg(arguments, unsigned long long)
                                       : longs == 1 ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned);
            // 'u' is decimal and 'x' and 'X' are hex, with no sign and no '+' flag. For example,
            // 255 with "%04X" gives "00FF".
            body = Digits(value, *p == u'u' ? 10 : 16, *p == u'X');
            break;
        }
        case u'c':
            body = static_cast<WCHAR>(va_arg(arguments, int));
            // Text is never zero-filled, so the '0' flag is reset to spaces for %c and %s.
            pad = u' ';
            break;
        case u's': {
            const WCHAR* text = va_arg(arguments, const WCHAR*);
            body = text != nullptr ? text : u16empty();
            // The precision truncates the text: "%.3s" of "abcdef" gives "abc".
            if (precision >= 0 && static_cast<std::size_t>(precision) < body.size())
                body.resize(static_cast<std::size_t>(precision));
            pad = u' ';
            break;
        }
        case u'%':
            // "%%" emits one percent sign and skips the padding.
            out += u'%';
            continue;
        case 0:
            // Stepping back lets the loop's ++p land on the terminator, so scanning stops instead
            // of running past it.
            --p;  // a lone % at the end
            continue;
        default:
            // An unknown conversion is copied as '%' and its character. The flags and width
            // already consumed are dropped, so "%5q" gives "%q".
            out += u'%';
            out += *p;
            continue;
        }
        AppendPadded(out, body, width, leftAlign, pad);
    }
    text_ = out;
}

WCHAR* CString::GetBuffer(int minLength)
{
    // The buffer only grows, with zero characters, never shrinks. The caller writes into it and
    // then calls ReleaseBuffer to set the real length.
    if (minLength > GetLength())
        text_.resize(static_cast<std::size_t>(minLength));
    return &text_[0];
}

void CString::ReleaseBuffer(int newLength)
{
    // A negative length cuts at the first zero character, or keeps the whole buffer if it has
    // none. A larger length pads with zero characters.
    if (newLength < 0)
        newLength = static_cast<int>(std::find(text_.begin(), text_.end(), WCHAR(0)) - text_.begin());
    text_.resize(static_cast<std::size_t>(newLength));
}

// Languages tried for the user's interface language: the exact one, the table that
// serves every variant of its primary language, English (United States).
BOOL CString::LoadString(UINT id)
{
    LANGID user = GetUserDefaultUILanguage();
    const LANGID order[] = {user, static_cast<LANGID>(MAKELANGID(PRIMARYLANGID(user), SUBLANG_NEUTRAL)),
                            static_cast<LANGID>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US))};
    // The first language that has the string wins. If none has it, the text is left unchanged and
    // FALSE is returned.
    for (LANGID language : order) {
        std::basic_string<WCHAR> text;
        if (ui_backend::FindString(id, language, &text)) {
            text_ = text;
            return TRUE;
        }
    }
    return FALSE;
}

CString AfxUtf8ToString(const char* text)
{
    std::basic_string<WCHAR> out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
    while (*p != 0) {
        std::uint32_t c = *p++;
        // The high bits of the lead byte set how many continuation bytes follow, and the mask
        // keeps only its payload bits.
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        c &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
        // Only bytes of the form 10xxxxxx are consumed, so a truncated sequence yields a partial
        // value without swallowing the next character.
        for (; more > 0 && (*p & 0xC0) == 0x80; --more)
            c = (c << 6) | (*p++ & 0x3F);
        // Code points above the BMP become surrogate pairs. For U+1F600, c becomes 0xF600, the
        // high unit is 0xD800+0x3D=0xD83D and the low unit is 0xDC00+0x200=0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<WCHAR>(0xD800 + (c >> 10));
            out += static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<WCHAR>(c);
        }
    }
    return CString(out.c_str(), static_cast<int>(out.size()));
}

std::string AfxStringToUtf8(const WCHAR* text)
{
    std::string out;
    for (const WCHAR* p = text; p != nullptr && *p != 0; ++p) {
        std::uint32_t c = static_cast<std::uint16_t>(*p);
        // Two units are joined only when a high surrogate is followed by a low one. At the end
        // p[1] is the terminator, which fails the range test. An unpaired surrogate is encoded as
        // a three-byte value.
        if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint16_t>(p[1]) - 0xDC00);
            ++p;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // For example, U+00E9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
