/*
 * Keeps one process-wide translator pointer in an atomic; Tr and TrPlural load it on each call and
 * return the untranslated text while it is null.
 */
#include "core/translation.h"

#include <atomic>

namespace zarn {
namespace {
std::atomic<TextTranslator*> g_translator{nullptr};
}  // namespace

void SetTextTranslator(TextTranslator* translator) { g_translator.store(translator); }

std::string Tr(const std::string& text) {
  TextTranslator* t = g_translator.load();
  return t ? t->Translate(text) : text;
}

std::string TrPlural(const std::string& singular, const std::string& plural, uint64_t n) {
  TextTranslator* t = g_translator.load();
  if (t) return t->TranslatePlural(singular, plural, n);
  return n == 1 ? singular : plural;
}

}  // namespace zarn
