// English inflection of nouns, as the plural names of Kubernetes kinds need
// it.
//
//   std::string p = inflect::Pluralize("Policy");   // "Policies"
//   std::string q = inflect::Pluralize("Person");   // "People"
//
// The rules are the common English table (irregular nouns, uncountable
// nouns, then suffix rules such as "-y" after a consonant to "-ies", "-s",
// "-x", "-ch", "-sh" to "-es", "-f"/"-fe" to "-ves"); the first that fits
// decides. The word keeps its case: only the changed ending is written in
// lower case, and an irregular plural keeps the case of the word's first
// changed letter ("Child" -> "Children"). Rules can be wrong for unusual
// words ("Postgres" stays "Postgres"); callers let the user override them.
#pragma once

#include <string>
#include <string_view>

namespace qo::inflect {

// The plural of the noun `word`; an empty word stays empty.
std::string Pluralize(std::string_view word);

}  // namespace qo::inflect
