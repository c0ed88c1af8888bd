// Pieces of Lua source that the configuration database writes: value literals and the
// expressions of saved files, which reach an item from the file's environment; and the
// parsing of item paths.
//
// Everything here is written so that Lua reads back exactly what was meant and nothing
// else: values arrive from scripts, saved files and a remote server, so no text may end a
// literal early or turn into code.
#pragma once

#include <string>
#include <vector>

#include "Support.h"

namespace VESPERLIB {
namespace LuaCode {

// A text as a Lua string literal. Plain texts keep the readable forms of the save format
// ("..." without a double quote, '...' with one, [[...]] with both, [=[...]=] with both and
// a "]", and long brackets for texts with line feeds); a text that holds a backslash, a
// carriage return, another control byte, a leading line feed or a closing bracket sequence
// is written in a form that cannot be misread (an escaped "..." or a deeper bracket level).
std::string TextLiteral(const char* text);

// A text as an escaped "..." literal, exact for every byte (zero bytes included): a
// backslash, the double quote and control bytes are escapes. The form for every text that
// goes between brackets ([...]) or into a log line: it cannot end early, whatever
// follows or precedes it (a long bracket right after "[" would read as "[[").
std::string QuotedLiteral(const std::string& text);

// "[" QuotedLiteral "]": a table index by a text.
std::string KeyIndex(const std::string& text);

// An integer in decimal.
std::string IntegerLiteral(long long value);

// A double that Lua reads back as the same float: full precision, a ".0" where the text
// would otherwise read as an integer, and (1/0), (-1/0), (0/0) for infinities and not-a-number.
std::string DoubleLiteral(double value);

// Integers, doubles and texts by their kind.
std::string ValueLiteral(const SmartValue& value);

// A Lua name that is not a reserved word.
bool IsIdentifier(const std::string& name);

// The item-path rule for array instance names written without quotes: not empty, first
// character a digit or "-", every further character a digit.
bool IsNumericName(const std::string& name);

// A numeric name that Lua reads as an integer whose text is the name again (no leading
// zeros, no "-0", no lone "-", short enough to stay an integer).
bool IsCanonicalInteger(const std::string& name);

// One step of an item path.
struct PathStep {
    enum Kind { Root, Member, Index, Key };
    Kind kind;
    std::string name;  // Index: the digits as written
};

// Parses a key of the item-path form: a root name, then ".name", "[digits]" ("-" allowed
// in front) or "['name']" steps. The root and the names after a "." are made of letters,
// digits and "_" (not starting with a digit; Lua's reserved words included: a key names a
// tree and its members, it is never read as Lua); quoted names hold no quote, backslash or
// control byte. False for anything else.
bool ParseItemPath(const std::string& key, std::vector<PathStep>& steps);

// Builders for expressions of an item chain, root first.
std::string RootExpression(const std::string& rootName);
std::string MemberExpression(const std::string& name);    // ".name" or [literal]
std::string InstanceExpression(const std::string& name);  // [3] or ['name'] or [literal]

}  // namespace LuaCode
}  // namespace VESPERLIB
