#pragma once
// Loader and movie states: counted objects through which the player reaches the
// program (translator, user events, external interface, file opener, URL
// builder, image readers) or which switch its support on. A state set on a
// movie takes precedence over the loader's state of the same kind.

#include <cstdint>

#include "Platform/MoviePlayer/Kernel.h"
#include "Platform/MoviePlayer/Value.h"

namespace MoviePlayer_n {
namespace GFx {

class Event;
class Movie;

enum StateType {
  State_None = 0,
  State_Translator = 1,
  State_UserEventHandler = 4,
  State_ExternalInterface = 6,
  State_FileOpener = 8,
  State_URLBuilder = 9,
  State_ImageFileHandlerRegistry = 11,
  State_ParseControl = 12,
  State_XMLSupport = 24,
  State_ZlibSupport = 25,
  State_AS2Support = 33,
  State_AS3Support = 34,
  State_Count = 35,
};

class State : public RefCountBase {
 public:
  explicit State(StateType type) : m_eType(type) {}
  StateType GetStateType() const { return m_eType; }

 private:
  StateType m_eType;
};

// Texts of a movie whose key the translator takes (the movie's own texts that
// begin with '$').
class Translator : public State {
 public:
  enum Caps : unsigned { Cap_ReceiveHtml = 0x1, Cap_StripTrailingNewLines = 0x2 };
  class TranslateInfo {
   public:
    enum Flags : unsigned { Flag_Translated = 0x1, Flag_ResultHtml = 0x2, Flag_SourceHtml = 0x4 };
    TranslateInfo(const char16_t* key, unsigned flags) : m_pKey(key), m_nFlags(flags) {}
    const char16_t* GetKey() const { return m_pKey; }
    bool IsKeyHtml() const { return (m_nFlags & Flag_SourceHtml) != 0; }
    unsigned GetFlags() const { return m_nFlags; }
    // UTF-8 text; `length` is in bytes (the terminator's position when ~0).
    void SetResult(const char* text, size_t length = ~size_t(0));
    void SetResultHtml(const char* text, size_t length = ~size_t(0));
    bool IsTranslated() const { return (m_nFlags & Flag_Translated) != 0; }
    bool IsResultHtml() const { return (m_nFlags & Flag_ResultHtml) != 0; }
    const String& GetResult() const { return m_sResult; }

   private:
    const char16_t* m_pKey;
    unsigned m_nFlags;
    String m_sResult;
  };

  Translator() : State(State_Translator) {}
  virtual unsigned GetCaps() const { return 0; }
  virtual void Translate(TranslateInfo* info) = 0;
};

class UserEventHandler : public State {
 public:
  UserEventHandler() : State(State_UserEventHandler) {}
  virtual void HandleEvent(Movie* movie, const Event& event) = 0;
};

// The movie's calls to the program: the method name and the call's arguments.
class ExternalInterface : public State {
 public:
  ExternalInterface() : State(State_ExternalInterface) {}
  virtual void Callback(Movie* movie, const char* methodName, const Value* args, unsigned argCount) = 0;
};

// Reads the bytes of a file by the name the URL builder gave. The default reads
// files from disk, up to `maxSize` bytes, and refuses "rdb:" and "img://" names,
// which name no file.
class FileOpener : public State {
 public:
  FileOpener() : State(State_FileOpener) {}
  // False (and a log line) when the file cannot be read or is larger than maxSize.
  virtual bool ReadFile(const char* url, size_t maxSize, Array<uint8_t>* out);
};

// Maps a file name that a movie or the program asks for to the name that is opened.
class URLBuilder : public State {
 public:
  enum FileUse { File_Regular = 0, File_Image = 1 };
  struct LocationInfo {
    FileUse Use;
    String FileName;
    String ParentPath;
  };
  URLBuilder() : State(State_URLBuilder) {}
  // Default: the parent path followed by the name, for a relative name.
  virtual void BuildURL(String* result, const LocationInfo& location);
};

class Image;

// One image format: recognises its data by content and decodes it.
class ImageFileReader : public RefCountBase {
 public:
  virtual const char* GetFormatName() const = 0;
  virtual bool MatchFormat(const uint8_t* data, size_t size) const = 0;
  // Null (and a log line naming `name`) when the data does not decode.
  virtual Ptr<Image> Read(const uint8_t* data, size_t size, const char* name) const = 0;
};

// PNG through cairo, JPEG through libjpeg-turbo.
Ptr<ImageFileReader> CreatePNGSupport();
Ptr<ImageFileReader> CreateJPEGSupport();

class ImageFileHandlerRegistry : public State {
 public:
  ImageFileHandlerRegistry() : State(State_ImageFileHandlerRegistry) {}
  void AddHandler(const Ptr<ImageFileReader>& reader) { m_Readers.push_back(reader); }
  unsigned GetHandlerCount() const { return unsigned(m_Readers.size()); }
  // The first registered reader whose format matches, or null.
  ImageFileReader* FindReader(const uint8_t* data, size_t size) const;

 private:
  Array<Ptr<ImageFileReader>> m_Readers;
};

class ParseControl : public State {
 public:
  explicit ParseControl(unsigned flags = 0) : State(State_ParseControl), m_nFlags(flags) {}
  unsigned GetParseFlags() const { return m_nFlags; }

 private:
  unsigned m_nFlags;
};

// Support switches. Movies here are the player's XML form: the XML support is
// what reads them, and the zlib and script-engine switches are recorded only
// (compressed and scripted movie files are refused whatever is set).
class XMLSupport : public State {
 public:
  XMLSupport() : State(State_XMLSupport) {}
};
class ZlibSupport : public State {
 public:
  ZlibSupport() : State(State_ZlibSupport) {}
};
class AS2Support : public State {
 public:
  AS2Support() : State(State_AS2Support) {}
};
class AS3Support : public State {
 public:
  AS3Support() : State(State_AS3Support) {}
};

// The states of one loader or movie, by kind.
class StateBag {
 public:
  void SetState(StateType type, State* state);
  State* GetState(StateType type) const;

 private:
  Ptr<State> m_States[State_Count];
};

}  // namespace GFx
}  // namespace MoviePlayer_n
