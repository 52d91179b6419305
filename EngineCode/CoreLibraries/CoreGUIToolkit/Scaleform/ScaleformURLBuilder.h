#pragma once
// Maps the names of movies and images to files: the custom movie folder when it
// holds the file, else the default movie folder. "rdb:" and "img://" names pass
// unchanged. Names with a ".." component or an absolute path are refused (empty
// result, logged): names come from movies and the banner feed.

#include "CoreGUIToolkit/Scaleform/ScaleformKit.h"

class ScaleformURLBuilder : public Scaleform::GFx::URLBuilder {
 public:
  // Works the folders out once: the default from the "CustomGui" setting (the
  // text "void" when it does not exist), else "GUI/Default/Flash"; the custom
  // folder "GUI/Custom/Flash"; each then ends in '/'.
  ScaleformURLBuilder();
  void BuildURL(Scaleform::String* result, const LocationInfo& location) override;
  const Scaleform::String& GetDefaultFolder() const { return m_sDefaultFolder; }
  const Scaleform::String& GetCustomFolder() const { return m_sCustomFolder; }

 private:
  Scaleform::String m_sDefaultFolder;
  Scaleform::String m_sCustomFolder;
};
