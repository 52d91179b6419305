/*
 * Walks the text byte by byte, gathering a word until a space, a line break or the end of the text
 * flushes it onto the current line. When the word does not fit, the line is pushed and the word is
 * cut into pieces, the last of which starts the next line. Widths come only from the caller's
 * measure, applied to whole candidate strings.
 */
#include "Platform/Window/TextWrap.h"

#include <algorithm>

namespace vkWindow_n {
namespace {

// Bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t SequenceLength(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

// Good for one Run, which moves the lines out. The measure is held by reference and must outlive
// the object.
class Wrapper_c {
 public:
  Wrapper_c(double fWidth, const TextMeasure_t& fnMeasure, size_t nMaxLines)
      : m_fWidth(fWidth), m_fnMeasure(fnMeasure), m_nMaxLines(nMaxLines) {}

  std::vector<std::string> Run(const std::string& text) {
    for (size_t i = 0; i < text.size() && !Full(); ++i) {
      const char c = text[i];
      if (c == '\r' || c == '\n') {
        FlushWord();
        // Pushed even when empty, so blank lines in the text are kept.
        Push(m_sLine);
        m_sLine.clear();
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      } else if (c == ' ') {
        // Flushing an empty word does nothing, so a run of spaces shrinks to one.
        FlushWord();
      } else {
        m_sWord += c;
      }
    }
    FlushWord();
    Push(m_sLine);
    return std::move(m_cLines);
  }

 private:
  bool Fits(const std::string& s) const { return m_fnMeasure(s) <= m_fWidth; }
  bool Full() const { return m_cLines.size() >= m_nMaxLines; }
  void Push(const std::string& line) {
    if (!Full()) m_cLines.push_back(line);
  }

  void FlushWord() {
    if (m_sWord.empty()) return;
    const std::string candidate = m_sLine.empty() ? m_sWord : m_sLine + " " + m_sWord;
    if (Fits(candidate)) {
      m_sLine = candidate;
    } else {
      if (!m_sLine.empty()) Push(m_sLine);
      BreakWord();
      m_sLine = m_sWord;
    }
    m_sWord.clear();
  }

  // Heads of the word that fill a line each go there, until the rest fits.
  void BreakWord() {
    while (!Full() && !Fits(m_sWord)) {
      const size_t first = std::min(m_sWord.size(), SequenceLength(static_cast<unsigned char>(m_sWord[0])));
      size_t cut = first;
      // `cut` trails `next` by one character and ends at the longest head that fits. It starts at
      // the first character, so each round removes something even when nothing fits.
      for (size_t next = first; next < m_sWord.size(); cut = next) {
        next += SequenceLength(static_cast<unsigned char>(m_sWord[next]));
        if (next >= m_sWord.size() || !Fits(m_sWord.substr(0, next))) break;
      }
      if (cut >= m_sWord.size()) return;  // one character wider than the line
      Push(m_sWord.substr(0, cut));
      m_sWord.erase(0, cut);
    }
  }

  const double m_fWidth;
  const TextMeasure_t& m_fnMeasure;
  const size_t m_nMaxLines;
  std::vector<std::string> m_cLines;
  std::string m_sLine, m_sWord;
};

}  // namespace

std::vector<std::string> WrapText(const std::string& sText, double fWidth, const TextMeasure_t& fnMeasure,
                                  size_t nMaxLines) {
  // A limit of 0 is raised to 1, so the result has at least one line, an empty one for empty text.
  return Wrapper_c(fWidth, fnMeasure, std::max<size_t>(nMaxLines, 1)).Run(sText);
}

}  // namespace vkWindow_n
