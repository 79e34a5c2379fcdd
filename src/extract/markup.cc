// Text out of XML and HTML through libxml2's SAX push parsers: no tree is built, so a large
// document costs its text alone. Entities are not loaded and nothing is fetched.
#include <fmt/format.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <algorithm>

#include "extract/internal.h"

namespace vandrel::extract {

struct MarkupParser::State {
  const MarkupRules* rules;
  Sink* sink;
  xmlParserCtxtPtr ctxt = nullptr;
  bool html = false;
  int skip_depth = 0;  // inside an element whose content is never text
  int text_depth = 0;  // inside elements whose character data is text
  bool stopped = false;
};

namespace {

using State = MarkupParser::State;

std::string_view LocalName(const xmlChar* name) {
  std::string_view n(reinterpret_cast<const char*>(name));
  if (size_t colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

bool Has(const std::vector<std::string_view>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

void Stop(State& s) {
  if (s.sink->full() && !s.stopped) {
    s.stopped = true;
    xmlStopParser(s.ctxt);
  }
}

void StartElement(void* ctx, const xmlChar* name, const xmlChar** /*attributes*/) {
  auto& s = *static_cast<State*>(ctx);
  std::string_view local = LocalName(name);
  if (s.skip_depth > 0 || Has(s.rules->skip, local)) {
    ++s.skip_depth;
    return;
  }
  if (Has(s.rules->text, local)) ++s.text_depth;
  if (Has(s.rules->breaks, local) || Has(s.rules->newlines, local)) s.sink->Break();
  if (Has(s.rules->spaces, local)) s.sink->Space();
  Stop(s);
}

void EndElement(void* ctx, const xmlChar* name) {
  auto& s = *static_cast<State*>(ctx);
  if (s.skip_depth > 0) {
    --s.skip_depth;
    return;
  }
  std::string_view local = LocalName(name);
  if (Has(s.rules->text, local) && s.text_depth > 0) --s.text_depth;
  if (Has(s.rules->breaks, local)) s.sink->Break();
  Stop(s);
}

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f'; }

void Characters(void* ctx, const xmlChar* ch, int len) {
  auto& s = *static_cast<State*>(ctx);
  if (s.skip_depth > 0 || (!s.rules->text.empty() && s.text_depth == 0)) return;
  std::string_view data(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
  if (!s.rules->collapse) {
    s.sink->Append(data);
  } else {
    // Each run of white space is one space; a word split over two calls stays one word.
    size_t i = 0;
    while (i < data.size()) {
      if (IsSpace(data[i])) {
        s.sink->Space();
        while (i < data.size() && IsSpace(data[i])) ++i;
        continue;
      }
      size_t end = i;
      while (end < data.size() && !IsSpace(data[end])) ++end;
      s.sink->Append(data.substr(i, end - i));
      i = end;
    }
  }
  Stop(s);
}

// Broken documents are read as far as they go; their faults are not reported.
void Quiet(void*, const char*, ...) {}

xmlSAXHandler Handler() {
  xmlSAXHandler sax{};
  // Version 1 callbacks: element names as written, attributes never looked at.
  sax.initialized = 1;
  sax.startElement = StartElement;
  sax.endElement = EndElement;
  sax.characters = Characters;
  sax.cdataBlock = Characters;
  sax.ignorableWhitespace = Characters;
  sax.warning = Quiet;
  sax.error = Quiet;
  sax.fatalError = Quiet;
  return sax;
}

}  // namespace

const MarkupRules& HtmlRules() {
  static const MarkupRules rules{
      .text = {},
      .skip = {"script", "style", "template", "noscript", "object", "iframe"},
      .breaks = {"p",          "div",     "li",      "ul",    "ol",         "dl",      "dt",
                 "dd",         "h1",      "h2",      "h3",    "h4",         "h5",      "h6",
                 "tr",         "td",      "th",      "table", "section",    "article", "header",
                 "footer",     "nav",     "aside",   "main",  "blockquote", "pre",     "title",
                 "figcaption", "caption", "address", "form",  "body",       "head"},
      .spaces = {"img", "input"},
      .newlines = {"br", "hr"},
      .collapse = true,
  };
  return rules;
}

MarkupParser::MarkupParser(Syntax syntax, const MarkupRules& rules, Sink& sink, bool utf8)
    : state_(std::make_unique<State>()) {
  state_->rules = &rules;
  state_->sink = &sink;
  state_->html = syntax == Syntax::kHtml;
  xmlSAXHandler sax = Handler();
  if (state_->html) {
    state_->ctxt = htmlCreatePushParserCtxt(&sax, state_.get(), nullptr, 0, nullptr,
                                            utf8 ? XML_CHAR_ENCODING_UTF8 : XML_CHAR_ENCODING_NONE);
    if (state_->ctxt != nullptr) {
      htmlCtxtUseOptions(state_->ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                           HTML_PARSE_NOWARNING);
    }
  } else {
    state_->ctxt = xmlCreatePushParserCtxt(&sax, state_.get(), nullptr, 0, nullptr);
    if (state_->ctxt != nullptr) {
      // No NOENT: entities are never expanded from definitions in the document.
      xmlCtxtUseOptions(state_->ctxt, XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR |
                                          XML_PARSE_NOWARNING);
    }
  }
  if (state_->ctxt != nullptr) state_->ctxt->_private = state_.get();
}

MarkupParser::~MarkupParser() {
  if (state_->ctxt == nullptr) return;
  if (state_->html) {
    htmlFreeParserCtxt(state_->ctxt);
  } else {
    xmlFreeParserCtxt(state_->ctxt);
  }
}

bool MarkupParser::Feed(std::string_view chunk) {
  if (state_->ctxt == nullptr || state_->stopped) return false;
  if (state_->html) {
    htmlParseChunk(state_->ctxt, chunk.data(), static_cast<int>(chunk.size()), 0);
  } else {
    xmlParseChunk(state_->ctxt, chunk.data(), static_cast<int>(chunk.size()), 0);
  }
  // A document that broke off stops here too; what it held so far is kept.
  if (state_->ctxt->disableSAX != 0) state_->stopped = true;
  return !state_->stopped;
}

void MarkupParser::Finish() {
  if (state_->ctxt == nullptr || state_->stopped) return;
  if (state_->html) {
    htmlParseChunk(state_->ctxt, nullptr, 0, 1);
  } else {
    xmlParseChunk(state_->ctxt, nullptr, 0, 1);
  }
}

util::Error ContentError(const std::string& name, std::string_view what) {
  return util::Error(fmt::format("cannot read the text of '{}': {}", name, what));
}

void Start() { xmlInitParser(); }

}  // namespace vandrel::extract
