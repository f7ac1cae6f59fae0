#pragma once

#include "core/json.h"

#include <QString>

namespace tarvelo {

// The members of a session packet that carries a description ("reoffer", "reanswer", …).
inline Json sdpFields(const QString& sdp)
{
    Json fields = Json::object();
    fields["sdp"] = sdp.toStdString();
    return fields;
}

} // namespace tarvelo
