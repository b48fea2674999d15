// Go names for the models: type names from schema names, field names from
// property names, and the code-generator lock.
//
//   std::string t = GoFixName("io.k8s.api.core.v1.PodSpec");   // "PodSpec"
//   std::string f = NormaliseName("apiVersion");               // "APIVersion"
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qo::schemas::golang {

// The initialisms written in upper case wherever a name holds them as a
// word ("Api" becomes "API", "Id" becomes "ID").
const std::vector<std::string_view>& Initialisms();

// Camel case with initialisms: letters after a digit, after a dropped
// character (anything but an ASCII letter or digit) and at the start are
// upper-cased, other characters kept; then every word (upper-case letters
// and digits followed by lower-case letters and digits) that spells an
// initialism in any case is written as that initialism.
// "x-kubernetes-int" gives "XKubernetesInt", "networkId" "NetworkID".
std::string NormaliseName(std::string_view name);

// A schema name as a type name: a word for each leading special character
// ("-" Minus, "*" Asterisk, ...; "$" adds nothing), "Empty" for "",
// "DollarSign" for "$", "N" before a leading digit, then NormaliseName.
std::string SchemaNameToTypeName(std::string_view name);

// The Go type name of the schema `name`, under the code-generator lock: a
// name without "." is normalised; otherwise the converted name with the
// converted part before the last "." removed from its front, normalised
// again. "io.k8s.api.core.v1.PodSpec" gives "PodSpec"; "foo." gives "".
std::string GoFixName(std::string_view name);

// GoFixName for a caller that holds CodeGeneratorLock(): the naming passes
// work out every name of a document under one hold of the lock rather
// than taking it once per name.
std::string GoFixNameLocked(std::string_view name);

// The process-wide code-generator lock: held while type names are worked
// out (GoFixName for one name, the naming passes for one document). Not
// re-entrant. The code generator (emitter.h) does not take it: it keeps no
// state outside the document it works on, so documents are generated in
// parallel.
std::mutex& CodeGeneratorLock();

// `s` in lower case (ASCII letters only).
std::string LowerASCII(std::string_view s);

// `s` with its first letter upper-cased (ASCII).
std::string UpperFirst(std::string_view s);

// The word that stands for a special character in names ("*" Asterisk,
// "-" Minus, ...); empty for other characters.
std::string_view SpecialCharWord(char c);

// Whether `s` is a Go identifier (ASCII letters, digits and "_", not
// starting with a digit) that is no keyword.
bool IsGoIdentifier(std::string_view s);

}  // namespace qo::schemas::golang
