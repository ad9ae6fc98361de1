/*
 * Reads and changes a camera's picture settings and moves or stops its focus, through ONVIF
 * imaging requests. Each call builds its request, exchanges it on the soap context and, for the
 * two Get calls, copies the reply's XML into records made with soap_new_rec on that context.
 * Optional values are pointers, where null means the camera did not send them, and mode words
 * become positions in the name tables below. GetOptions reports the ranges and modes a camera
 * accepts, GetImagingSettings the values in force.
 */
#include "soap/timg.h"

#include <cstdio>

#include "soap/op_util.h"

// Null means the element is absent, which keeps "not reported" apart from a reported 0. sscanf
// reads the leading number and ignores what follows it, so "50.5" gives 50.5.
static float *dup_float(soap *s, TiXmlElement *parent, const char *name)
{
    TiXmlElement *e = hxml_get_element(parent, name);
    if (!e) return nullptr;
    float *f = soap_new_rec<float>(s);
    if (f && hxml_text(e)) sscanf(hxml_text(e), "%f", f);
    return f;
}

// The same for a value held in an attribute, as the edges of the exposure window are.
static float *dup_float_attr(soap *s, TiXmlElement *e, const char *name)
{
    const char *v = hxml_get_attr(e, name);
    if (!v) return nullptr;
    float *f = soap_new_rec<float>(s);
    if (f) sscanf(v, "%f", f);
    return f;
}

// Returns the position of v in names, comparing case-sensitively. Null and unknown words also give
// 0, so the result alone cannot tell them from the first name; callers that need the difference
// test for the element first. With kIrCut, "AUTO" gives 2, while "auto" gives 0.
static int map_text(const char *v, const char *const *names, int n)
{
    if (!v) return 0;
    for (int i = 0; i < n; ++i)
        if (strcmp(v, names[i]) == 0) return i;
    return 0;
}

// The order in these tables is the numeric value callers see in the records, so reordering or
// inserting names changes the meaning of stored modes. The count passed beside each table must
// match its length.
static const char *const kOffOn[] = {"OFF", "ON"};
static const char *const kAutoManual[] = {"AUTO", "MANUAL"};
static const char *const kPriority[] = {"LowNoise", "FrameRate"};
// ON comes first here, unlike in kOffOn: "OFF" is 1 for the IR cut filter but 0 for backlight
// compensation and wide dynamic range.
static const char *const kIrCut[] = {"ON", "OFF", "AUTO"};

// Fills one record section by section, and a section the camera leaves out stays a null pointer.
// Names such as Mode and Level occur in several sections, so they are looked up under their own
// section's element and not under the whole reply.
int zksoap_call___timg__GetImagingSettings(soap *s, const char *endpoint, const char *action,
                                           _timg__GetImagingSettings *req, _timg__GetImagingSettingsResponse *resp)
{
    OP_BEGIN("timg:GetImagingSettings", "");
    if (req) ins_if(op, "timg:VideoSourceToken", req->VideoSourceToken);
    OP_EXCHANGE_NEED(reply);
    TiXmlElement *is = hxml_get_element(reply, "ImagingSettings");
    // The result is 0 here although no record was written, so callers should clear the response
    // beforehand and test the pointer as well as the return value.
    if (!is) return 0;
    auto *r = resp->ImagingSettings = soap_new_rec<tt__ImagingSettings20>(s);
    if (!r) return 0;
    r->Brightness = dup_float(s, is, "Brightness");
    r->ColorSaturation = dup_float(s, is, "ColorSaturation");
    r->Contrast = dup_float(s, is, "Contrast");
    r->Sharpness = dup_float(s, is, "Sharpness");
    if (TiXmlElement *b = hxml_get_element(is, "BacklightCompensation")) {
        if ((r->BacklightCompensation = soap_new_rec<tt__BacklightCompensation20>(s))) {
            // Mode is a plain number, not a pointer, so a section without a Mode reads as OFF.
            r->BacklightCompensation->Mode = map_text(hxml_get_value(b, "Mode"), kOffOn, 2);
            r->BacklightCompensation->Level = dup_float(s, b, "Level");
        }
    }
    if (TiXmlElement *x = hxml_get_element(is, "Exposure")) {
        if (auto *e = r->Exposure = soap_new_rec<tt__Exposure20>(s)) {
            e->Mode = map_text(hxml_get_value(x, "Mode"), kAutoManual, 2);
            // Testing for the element first keeps an absent Priority (null) apart from LowNoise,
            // whose value is 0.
            if (hxml_get_element(x, "Priority") && (e->Priority = soap_new_rec<int>(s)))
                *e->Priority = map_text(hxml_get_value(x, "Priority"), kPriority, 2);
            if (TiXmlElement *w = hxml_get_element(x, "Window")) {
                if ((e->Window = soap_new_rec<tt__Rectangle>(s))) {
                    // The window's edges are attributes of the one Window element, not child
                    // elements, and an edge that is missing stays null.
                    e->Window->bottom = dup_float_attr(s, w, "bottom");
                    e->Window->top = dup_float_attr(s, w, "top");
                    e->Window->right = dup_float_attr(s, w, "right");
                    e->Window->left = dup_float_attr(s, w, "left");
                }
            }
            e->MinExposureTime = dup_float(s, x, "MinExposureTime");
            e->MaxExposureTime = dup_float(s, x, "MaxExposureTime");
            e->MinGain = dup_float(s, x, "MinGain");
            e->MaxGain = dup_float(s, x, "MaxGain");
            e->MinIris = dup_float(s, x, "MinIris");
            e->MaxIris = dup_float(s, x, "MaxIris");
            e->ExposureTime = dup_float(s, x, "ExposureTime");
            e->Gain = dup_float(s, x, "Gain");
            e->Iris = dup_float(s, x, "Iris");
        }
    }
    if (TiXmlElement *f = hxml_get_element(is, "Focus")) {
        if (auto *fc = r->Focus = soap_new_rec<tt__FocusConfiguration20>(s)) {
            fc->AutoFocusMode = map_text(hxml_get_value(f, "AutoFocusMode"), kAutoManual, 2);
            fc->DefaultSpeed = dup_float(s, f, "DefaultSpeed");
            fc->NearLimit = dup_float(s, f, "NearLimit");
            fc->FarLimit = dup_float(s, f, "FarLimit");
        }
    }
    // As with Priority, a null pointer means not reported, because the value 0 already stands for
    // ON.
    if (hxml_get_element(is, "IrCutFilter") && (r->IrCutFilter = soap_new_rec<int>(s)))
        *r->IrCutFilter = map_text(hxml_get_value(is, "IrCutFilter"), kIrCut, 3);
    if (TiXmlElement *w = hxml_get_element(is, "WideDynamicRange")) {
        if ((r->WideDynamicRange = soap_new_rec<tt__WideDynamicRange20>(s))) {
            r->WideDynamicRange->Mode = map_text(hxml_get_value(w, "Mode"), kOffOn, 2);
            r->WideDynamicRange->Level = dup_float(s, w, "Level");
        }
    }
    if (TiXmlElement *w = hxml_get_element(is, "WhiteBalance")) {
        if ((r->WhiteBalance = soap_new_rec<tt__WhiteBalance20>(s))) {
            r->WhiteBalance->Mode = map_text(hxml_get_value(w, "Mode"), kAutoManual, 2);
            r->WhiteBalance->CrGain = dup_float(s, w, "CrGain");
            r->WhiteBalance->CbGain = dup_float(s, w, "CbGain");
        }
    }
    return 0;
}

// Reads the Min and Max children of the named element. Null means the camera offers no such range,
// so callers must test the pointer before using the limits.
static tt__FloatRange *range(soap *s, TiXmlElement *parent, const char *name)
{
    TiXmlElement *e = hxml_get_element(parent, name);
    if (!e) return nullptr;
    auto *r = soap_new_rec<tt__FloatRange>(s);
    if (!r) return nullptr;
    if (const char *v = hxml_get_value(e, "Min")) sscanf(v, "%f", &r->Min);
    if (const char *v = hxml_get_value(e, "Max")) sscanf(v, "%f", &r->Max);
    return r;
}

// Collects a repeated element into an array of table positions, with the count in out->__size. For
// the IR cut filter, the entries ON and AUTO become 0 and 2, the same numbers GetImagingSettings
// reports, so a current mode can be looked up in the list directly.
static void modes(soap *s, TiXmlElement *parent, const char *name, const char *const *names, int n, tt__ModeList *out)
{
    out->Mode = hxml_read_array<int>(s, hxml_get_element(parent, name), name, &out->__size,
                                     [names, n](TiXmlElement *e, int *v) { *v = map_text(hxml_text(e), names, n); });
}

// Mirrors GetImagingSettings section by section, but yields ranges and mode lists in place of
// single values. The result is flat: the section names are folded into the field names, such as
// ExposureMode and WhiteBalanceMode.
int zksoap_call___timg__GetOptions(soap *s, const char *endpoint, const char *action, _timg__GetOptions *req,
                                   _timg__GetOptionsResponse *resp)
{
    OP_BEGIN("timg:GetOptions", "");
    if (req) ins_if(op, "timg:VideoSourceToken", req->VideoSourceToken);
    OP_EXCHANGE_NEED(reply);
    TiXmlElement *io = hxml_get_element(reply, "ImagingOptions");
    // As in GetImagingSettings, 0 with an unwritten response means the reply held no options.
    if (!io) return 0;
    auto *o = resp->ImagingOptions = soap_new_rec<tt__ImagingOptions20>(s);
    if (!o) return 0;
    if (TiXmlElement *b = hxml_get_element(io, "BacklightCompensation")) {
        modes(s, b, "Mode", kOffOn, 2, &o->BacklightCompensationMode);
        o->BacklightCompensationLevel = range(s, b, "Level");
    }
    o->Brightness = range(s, io, "Brightness");
    o->ColorSaturation = range(s, io, "ColorSaturation");
    o->Contrast = range(s, io, "Contrast");
    if (TiXmlElement *x = hxml_get_element(io, "Exposure")) {
        modes(s, x, "Mode", kAutoManual, 2, &o->ExposureMode);
        modes(s, x, "Priority", kPriority, 2, &o->ExposurePriority);
        o->MinExposureTime = range(s, x, "MinExposureTime");
        o->MaxExposureTime = range(s, x, "MaxExposureTime");
        o->MinGain = range(s, x, "MinGain");
        o->MaxGain = range(s, x, "MaxGain");
        o->MinIris = range(s, x, "MinIris");
        o->MaxIris = range(s, x, "MaxIris");
        o->ExposureTime = range(s, x, "ExposureTime");
        o->Gain = range(s, x, "Gain");
        o->Iris = range(s, x, "Iris");
    }
    if (TiXmlElement *f = hxml_get_element(io, "Focus")) {
        // The focus and IR cut lists use plural element names, whereas the other sections repeat a
        // plain Mode.
        modes(s, f, "AutoFocusModes", kAutoManual, 2, &o->AutoFocusModes);
        o->DefaultSpeed = range(s, f, "DefaultSpeed");
        o->NearLimit = range(s, f, "NearLimit");
        o->FarLimit = range(s, f, "FarLimit");
    }
    // This list sits directly under the options element, so no section has to be found first.
    modes(s, io, "IrCutFilterModes", kIrCut, 3, &o->IrCutFilterModes);
    o->Sharpness = range(s, io, "Sharpness");
    if (TiXmlElement *w = hxml_get_element(io, "WideDynamicRange")) {
        modes(s, w, "Mode", kOffOn, 2, &o->WideDynamicRangeMode);
        o->WideDynamicRangeLevel = range(s, w, "Level");
    }
    if (TiXmlElement *w = hxml_get_element(io, "WhiteBalance")) {
        modes(s, w, "Mode", kAutoManual, 2, &o->WhiteBalanceMode);
        // The options name the white balance gains YrGain and YbGain, while the settings call them
        // CrGain and CbGain; each pair belongs to the same two gains.
        o->YrGain = range(s, w, "YrGain");
        o->YbGain = range(s, w, "YbGain");
    }
    return 0;
}

// Sends only the four basic picture values. Exposure, focus, white balance and the other sections
// of the record are not written, even when they are set. A null value is left out of the request,
// so a caller can change brightness alone.
int zksoap_call___timg__SetImagingSettings(soap *s, const char *endpoint, const char *action,
                                           _timg__SetImagingSettings *req, _timg__Empty *resp)
{
    OP_BEGIN("timg:SetImagingSettings", "");
    if (!req) return -1;
    ins_if(op, "timg:VideoSourceToken", req->VideoSourceToken);
    if (const tt__ImagingSettings20 *is = req->ImagingSettings) {
        // The casts below drop the fraction and do not round: 49.9 is sent as 49.
        TiXmlElement *e = ins(op, "timg:ImagingSettings", "");
        // Whole numbers: the cameras' ranges are integral and some refuse
        // fractions.
        if (is->Brightness) ins_int(e, "tt:Brightness", static_cast<int>(*is->Brightness));
        if (is->ColorSaturation) ins_int(e, "tt:ColorSaturation", static_cast<int>(*is->ColorSaturation));
        if (is->Contrast) ins_int(e, "tt:Contrast", static_cast<int>(*is->Contrast));
        if (is->Sharpness) ins_int(e, "tt:Sharpness", static_cast<int>(*is->Sharpness));
    }
    // Any value other than 0 and 1 leaves the element out, which lets a caller leave the choice to
    // the camera.
    if (req->ForcePersistence == 0 || req->ForcePersistence == 1)
        ins(op, "timg:ForcePersistence", hxml_bool_to_str(req->ForcePersistence));
    OP_EXCHANGE(reply);
    return 0;
}

// Writes whichever of the three kinds of move are set, and nothing here makes them exclusive, so
// the caller should fill in just one. Unlike the picture settings, positions and speeds are
// written as floats.
int zksoap_call___timg__Move(soap *s, const char *endpoint, const char *action, _timg__Move *req, _timg__Empty *resp)
{
    OP_BEGIN("timg:Move", nullptr);
    if (!req) return -1;
    ins_if(op, "timg:VideoSourceToken", req->VideoSourceToken);
    if (const tt__FocusMove *f = req->Focus) {
        TiXmlElement *fe = ins(op, "timg:Focus");
        if (f->Absolute) {
            TiXmlElement *a = ins(fe, "tt:Absolute");
            ins_float(a, "tt:Position", f->Absolute->Position);
            // Speed is optional for absolute and relative moves, and null leaves it out; a
            // continuous move consists of its speed alone.
            if (f->Absolute->Speed) ins_float(a, "tt:Speed", *f->Absolute->Speed);
        }
        if (f->Relative) {
            TiXmlElement *r = ins(fe, "tt:Relative");
            ins_float(r, "tt:Distance", f->Relative->Distance);
            if (f->Relative->Speed) ins_float(r, "tt:Speed", *f->Relative->Speed);
        }
        if (f->Continuous) ins_float(ins(fe, "tt:Continuous"), "tt:Speed", f->Continuous->Speed);
    }
    OP_EXCHANGE(reply);
    return 0;
}

// Ends a focus movement on the given video source, such as a continuous one started by Move.
int zksoap_call___timg__Stop(soap *s, const char *endpoint, const char *action, _timg__Stop *req, _timg__Empty *resp)
{
    OP_BEGIN("timg:Stop", "");
    if (req) ins_if(op, "timg:VideoSourceToken", req->VideoSourceToken);
    OP_EXCHANGE(reply);
    return 0;
}
