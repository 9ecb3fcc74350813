// Where a catalogue link sends a request: to the configured server, unless the
// feed wrote an absolute link (with a scheme, or "//" and a host).
#pragma once

#include <cctype>
#include <cstdlib>

#include "curl.h"
#include "xml.h"

inline bool writesAbsoluteLink(const char *href)
{
    if (href[0] == '/' && href[1] == '/')
        return true;
    if (!isalpha(static_cast<unsigned char>(href[0])))
        return false;
    const char *at = href + 1;
    while (isalnum(static_cast<unsigned char>(*at)) || *at == '+' || *at == '-' || *at == '.')
        at++;
    return *at == ':';
}

// Aborts when the resolved `href` leaves calibreBaseURL's scheme, host and
// port without the feed having written an absolute link.
inline void checkRequestHost(const char *href)
{
    if (href == nullptr)
        return;
    CText url = URL(href);
    if (url && !writesAbsoluteLink(href) && !sameOrigin(url.get(), calibreBaseURL))
        abort();
}
