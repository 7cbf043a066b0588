#pragma once

/// @file
/// The current time since the Unix epoch in four units, the current local date and time as text,
/// and the conversion of a fixed-layout date and time text into seconds since the epoch.
///
/// Every function is stateless, never logs and may be called from any thread.

#include <cstdint>
#include <string>

#include <velka/export.h>

namespace velka {
/// Time stamps, the local date and time as text, and date texts read into seconds.
namespace time {

///@{
/// Wall-clock time (it jumps when the clock is set) since 1970-01-01 00:00:00 UTC. Each call reads
/// the clock anew; the coarser units are the nanosecond count divided with truncation.
VELKA_EXPORT int64_t timeStampNs();
VELKA_EXPORT int64_t timeStampUs();
VELKA_EXPORT int64_t timeStampMs();
VELKA_EXPORT int64_t timeStampS();
///@}

/// The current local date and time in the process's time zone, "YYYY-MM-DD hh:mm:ss".
VELKA_EXPORT std::string timeStringS();

/// Seconds since the epoch of a date such as "Mar  5 2024" or "Mar 05 2024" (English month
/// abbreviation with a capital letter, day in two characters with a blank or a zero in front,
/// four-digit year) and a time such as "07:08:09", taken as standard time (no summer-time shift)
/// in the process's time zone. Digits are not checked; out-of-range fields roll over into the
/// following day or month as mktime does. The month is where the date's first three characters
/// first occur in "JanFebMarAprMayJunJulAugSepOctNovDec", divided by three, so a text that
/// straddles two entries ("anF") is read as the month it starts in. -1 when mktime cannot
/// represent the time, when the date is shorter than 11 or the time shorter than 8 characters,
/// and when the first three characters do not occur in that table.
VELKA_EXPORT int64_t dateTimeToTimeStampS(std::string date, std::string time);

}  // namespace time
}  // namespace velka
