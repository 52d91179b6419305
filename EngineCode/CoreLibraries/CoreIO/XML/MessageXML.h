#pragma once
// The XML form of a Message: one element per field, named after its kind
// ("Int8", "Int16", "Int32", "Int64", "Bool", "Float", "Double", "String",
// "IRect", "IPoint", "Rect", "Point", "Identity", "Vector3"), with the field's
// name and the value's typed text in the attributes "name" and "value". A field
// of several elements is an element "Array" named after the field, holding one
// unnamed element per member; a nested message is an element "Archive" holding
// its fields. Raw 4- and 8-byte fields have no XML form and are left out.
// Reading puts each field read at the front of the message (Message's rule), so
// a message read back lists its fields in reverse order.

#include "CoreString/String.h"

class Message;
class TiXmlElement;
class XMLDataContainer;

namespace MessageXML {

// Appends one element per field, from the front, to `pParent`.
void WriteXML(const Message& cMessage, TiXmlElement* pParent);
// A document whose root element "Archive" holds the fields; 0, or -1 when the file
// cannot be written (a failed save leaves the old file as it was).
int SaveXML(const Message& cMessage, const String& cPath);
// Empties the message and reads the named children of the element; returns 0.
int ReadXML(Message& cMessage, const XMLDataContainer& cElement);
// Loads the file by its exact name, afresh (`bFresh`) or through the container
// cache, and reads the children of its root; -1 when it cannot be loaded.
int LoadXML(Message& cMessage, const String& cPath, bool bFresh);

}  // namespace MessageXML
