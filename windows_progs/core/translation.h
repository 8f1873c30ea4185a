// The translation lookup that every user-visible text passes through when it is shown. Code that
// builds texts without the GUI toolkit (the transfer model, display formats, window models) calls
// these; a program with windows installs the toolkit's catalogue lookup once at start-up. Until
// then, and in the engine and the tests, a text translates to itself and the plural form is the
// singular for exactly 1 and the plural otherwise.
#pragma once

#include <cstdint>
#include <string>

namespace zarn {

struct TextTranslator {
  virtual ~TextTranslator() = default;
  virtual std::string Translate(const std::string& text) = 0;
  virtual std::string TranslatePlural(const std::string& singular, const std::string& plural,
                                      uint64_t n) = 0;
};

// Installs the lookup for the whole process; null restores the identity. Call before other
// threads use the texts (the programs' OnInit).
void SetTextTranslator(TextTranslator* translator);

// The translated text. Any thread.
std::string Tr(const std::string& text);
// The singular or plural form for n, translated. Any thread.
std::string TrPlural(const std::string& singular, const std::string& plural, uint64_t n);

}  // namespace zarn
