#pragma once
// The checked XML writer: prints a TinyXML node tree in TinyXML's layout and
// tests every single write. A failed write is reported as a silent assertion
// carrying its error code and printing goes on with the next write.
//
// Output bytes: four blanks of indent per level, one write per level; every line
// break is written as CR LF. A save writes a twin of its own, "<name>.tmp.vk~XXXXXX"
// with the target's permission bits, and puts it in place of the target (fsync,
// rename, fsync of the folder) only when every write, the flush and the close
// succeeded, so a failed save leaves the old file as it was and concurrent saves
// of one file never mix.

#include <tinyxml.h>

#include <cstdio>
#include <string>

// Opens an engine path ('\' or '/', existing components matched ignoring case) with an
// fopen mode ("r", "rb", "w", "a", optionally with "+"). Other openers may read the
// file but not open it exclusively. Null on failure; `report` reports the error.
FILE* OpenXMLFile(const char* name, const char* mode, bool report);

// Saves the document under `name` (see above); false when anything failed.
bool SaveXMLDocument(const TiXmlDocument& document, const char* name, bool report);
// The byte-order mark when the parsed text had one, then the document; false when the
// stream's error indicator is set afterwards.
bool WriteXMLDocument(const TiXmlDocument& document, FILE* file);

// Loads `name` into the document (its value becomes the name). A failed open sets
// TinyXML's opening-failure error and returns false.
bool LoadXMLDocument(TiXmlDocument& document, const char* name, TiXmlEncoding encoding, bool report);
// Loads the document's own value, reporting a failed open.
bool LoadXMLDocument(TiXmlDocument& document);

// Printers of each node kind at `depth`. The attribute and declaration printers also
// append their text to `out` when given; their `file` may then be null.
void PrintXMLNode(const TiXmlNode* node, FILE* file, int depth);
void PrintXMLNode(const TiXmlDocument* node, FILE* file, int depth);
void PrintXMLNode(const TiXmlElement* node, FILE* file, int depth);
void PrintXMLNode(const TiXmlAttribute* node, FILE* file, int depth, std::string* out = nullptr);
void PrintXMLNode(const TiXmlText* node, FILE* file, int depth);
void PrintXMLNode(const TiXmlComment* node, FILE* file, int depth);
void PrintXMLNode(const TiXmlDeclaration* node, FILE* file, int depth, std::string* out = nullptr);
void PrintXMLNode(const TiXmlUnknown* node, FILE* file, int depth);

// Whether the document was parsed from a text that began with the UTF-8 byte-order mark.
bool XMLDocumentHasByteOrderMark(const TiXmlDocument& document);
