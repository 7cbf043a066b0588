#include <velka/utility/uuid.h>

#include <boost/lexical_cast.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace velka {
namespace system {

std::string uuid() {
  // A Mersenne Twister seeded by Boost's UUID seeding from the random device, made for this call
  // only: no state is shared between threads, and no seed outlives the call.
  boost::uuids::random_generator_mt19937 generator;
  return boost::lexical_cast<std::string>(generator());
}

}  // namespace system
}  // namespace velka
