/*
 * Parses a layout description by recursive descent straight from the characters, with no separate
 * token stage. The methods share one cursor and one line number; each reads its construct from the
 * cursor and leaves the cursor behind it. An object reads its properties and, by recursion, its
 * nested objects until its "end". Line breaks carry meaning, so SkipSpace, which crosses them, and
 * SkipBlanks, which does not, are not interchangeable. Malformed input ends in Fail, whose
 * exception discards the tree built so far.
 */
#include "Layout.h"

#include "SysUtils.h"

#include <cctype>
#include <string>

namespace vcl {
namespace {

// Good for one pass over the text, since the cursor is not set back to the start. It holds a view,
// so the characters must outlive it.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    TLayoutObject Document() {
        SkipSpace();
        TLayoutObject root = Object();
        SkipSpace();
        // A description holds one root object; after its "end" only white space may follow.
        if (pos_ < text_.size()) {
            Fail(SLayoutTextAfterEnd);
        }
        return root;
    }

private:
    [[noreturn]] void Fail(const String& What) const {
        throw Exception(Format(SInvalidLayout, {FromUtf8(std::to_string(line_)), What}));
    }

    // The one place that counts lines up. Other methods must leave a '\n' unread for it, or the
    // line numbers in later messages would be too low.
    void SkipSpace() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\n') {
                ++line_;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                break;
            }
            ++pos_;
        }
    }

    // Skips blanks on the current line only.
    void SkipBlanks() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // The cast matters where char is signed: bytes above 0x7F would be negative there, which
    // isalpha and isalnum must not be given.
    static bool IdentStart(char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
    }
    static bool IdentPart(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    }

    std::string Identifier() {
        if (pos_ >= text_.size() || !IdentStart(text_[pos_])) {
            Fail(SLayoutNameExpected);
        }
        const std::size_t start = pos_;
        while (pos_ < text_.size() && IdentPart(text_[pos_])) {
            ++pos_;
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    // No blanks are taken around a dot, and a name must follow each one, so "Font.Height" is one
    // name and "Font." fails.
    std::string DottedName() {
        std::string name = Identifier();
        while (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            name += '.';
            name += Identifier();
        }
        return name;
    }

    void Expect(char c) {
        SkipBlanks();
        if (pos_ >= text_.size() || text_[pos_] != c) {
            Fail(Format(SLayoutCharExpected, {FromUtf8(std::string(1, c))}));
        }
        ++pos_;
    }

    TLayoutObject Object() {
        TLayoutObject object;
        if (Identifier() != "object") {
            Fail(Format(SLayoutCharExpected, {u"object"}));
        }
        SkipBlanks();
        object.Name = FromUtf8(Identifier());
        Expect(':');
        SkipBlanks();
        object.ClassName = FromUtf8(Identifier());
        for (;;) {
            SkipSpace();
            if (pos_ >= text_.size()) {
                Fail(SLayoutEndMissing);
            }
            // Kept because the word may turn out to be "object", which the nested Object() call
            // must read again itself. Position and line are put back together so that they stay in
            // step.
            const std::size_t mark = pos_;
            const int markLine = line_;
            const std::string word = DottedName();
            // The whole dotted word is compared, with case: "end" closes the object, but "End"
            // would be taken as a property name.
            if (word == "end") {
                return object;
            }
            if (word == "object") {
                pos_ = mark;
                line_ = markLine;
                // The nested call consumes the child's own "end", so the loop goes on with the
                // next entry of this object.
                object.Children.push_back(Object());
                continue;
            }
            TLayoutProperty property;
            property.Name = FromUtf8(word);
            Expect('=');
            SkipBlanks();
            property.Value = Value();
            object.Properties.push_back(std::move(property));
        }
    }

    TLayoutValue Value() {
        TLayoutValue value;
        if (pos_ >= text_.size()) {
            Fail(SLayoutValueExpected);
        }
        // The first character alone decides the kind: a sign or digit, a quote or '#', a bracket,
        // or the start of a name.
        const char c = text_[pos_];
        if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) {
            value.Type = TLayoutValue::Kind::Integer;
            value.Integer = Integer();
        } else if (c == '\'' || c == '#') {
            value.Type = TLayoutValue::Kind::String;
            value.Text = StringValue();
        } else if (c == '[') {
            value.Type = TLayoutValue::Kind::Set;
            ++pos_;
            SkipBlanks();
            // The empty set needs its own case because the loop below demands a name after '[' and
            // after each comma; "[a,]" is therefore malformed.
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                return value;
            }
            for (;;) {
                SkipBlanks();
                value.Items.push_back(FromUtf8(Identifier()));
                SkipBlanks();
                if (pos_ < text_.size() && text_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                Expect(']');
                break;
            }
        } else if (IdentStart(c)) {
            value.Type = TLayoutValue::Kind::Identifier;
            value.Text = FromUtf8(DottedName());
        } else {
            Fail(SLayoutValueExpected);
        }
        SkipBlanks();
        // Refuses "Width = 75 80" instead of reading 80 as the next entry. The '\n' stays unread
        // for SkipSpace to count, and a '\r' before it has already been skipped as a blank.
        if (pos_ < text_.size() && text_[pos_] != '\n') {
            Fail(SLayoutLineGoesOn);
        }
        return value;
    }

    long long Integer() {
        bool negative = false;
        if (text_[pos_] == '-' || text_[pos_] == '+') {
            negative = text_[pos_] == '-';
            ++pos_;
        }
        if (pos_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            Fail(SLayoutNumberExpected);
        }
        long long n = 0;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            n = n * 10 + (text_[pos_] - '0');
            // Checked after each digit, so n is at most 2147483647 before the next step and n * 10
            // + 9 cannot overflow long long. The sign is applied later, which makes the range
            // -2147483647 to 2147483647.
            if (n > 0x7FFFFFFF) {
                Fail(SLayoutNumberTooLarge);
            }
            ++pos_;
        }
        return negative ? -n : n;
    }

    // 'text' with '' for a quote, #nnn for a character by code, parts joined directly or with
    // "+" at the end of a line.
    String StringValue() {
        String out;
        for (;;) {
            if (pos_ < text_.size() && text_[pos_] == '\'') {
                ++pos_;
                // Gathers the raw UTF-8 bytes of the whole quoted part before converting, since a
                // character may span several bytes that cannot be converted singly.
                std::string part;
                for (;;) {
                    if (pos_ >= text_.size() || text_[pos_] == '\n') {
                        Fail(SLayoutStringNotClosed);
                    }
                    if (text_[pos_] == '\'') {
                        // A doubled quote must be looked for before the part is closed. Otherwise
                        // 'It''s' would be read as two adjoining parts and give Its instead of
                        // It's.
                        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
                            part += '\'';
                            pos_ += 2;
                            continue;
                        }
                        ++pos_;
                        break;
                    }
                    part += text_[pos_++];
                }
                out += FromUtf8(part);
            } else if (pos_ < text_.size() && text_[pos_] == '#') {
                ++pos_;
                const long long code = Integer();
                // A code stands for one UTF-16 unit, so a character above 0xFFFF takes two:
                // #55357#56832 gives U+1F600. The lower bound is needed because Integer also
                // accepts a minus sign.
                if (code < 0 || code > 0xFFFF) {
                    Fail(SLayoutCharCodeOutOfRange);
                }
                out += static_cast<Char>(code);
            } else {
                Fail(SLayoutStringExpected);
            }
            SkipBlanks();
            // Only a "+" lets a string go on to the next line. The next round then requires
            // another part, so a "+" with nothing to join fails.
            if (pos_ < text_.size() && text_[pos_] == '+') {
                ++pos_;
                SkipSpace();
                continue;
            }
            if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '#')) {
                continue;
            }
            return out;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

} // namespace

// The returned tree owns its strings, so Text need only last for this call.
TLayoutObject ParseLayout(std::string_view Text) {
    return Parser(Text).Document();
}

} // namespace vcl
