// Every medium class, the medium stream and its setters.
#pragma once

#include "mediums/blackbody.h"
#include "mediums/md_field.h"
#include "mediums/md_lookup.h"
#include "mediums/md_math.h"
#include "mediums/md_noise.h"
#include "mediums/md_scattering.h"
#include "mediums/md_shadowmap.h"
#include "mediums/medium_base.h"
#include "mediums/medium_stream.h"
