/*
 * Puts the destructor where ResourceRequest.h is included, for releasing m_pRequest.
 */
#include "CoreResourceManager/RDBObject.h"

#include "CoreResourceManager/ResourceRequest.h"

RDBObject_t::~RDBObject_t() = default;
