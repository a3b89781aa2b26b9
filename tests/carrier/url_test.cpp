#include "carrier/url.h"

#include <gtest/gtest.h>

#include <string>

namespace node {
namespace {

TEST(CarrierAllowed, OnlyTheComicVineHostOverHttps) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://comicvine.gamespot.com/api/issue/4000-1/?format=json", true},
      {"https://COMICVINE.GameSpot.com/api/volumes/", true},
      {"HTTPS://comicvine.gamespot.com/api/", true},
      {"https://comicvine.gamespot.com", true},
      {"https://comicvine.gamespot.com:443/api/", false},
      {"https://comicvine.gamespot.com:8443/api/", false},
      {"https://comicvine.gamespot.com:/api/", false},
      {"http://comicvine.gamespot.com/api/", false},
      {"ftp://comicvine.gamespot.com/api/", false},
      {"https://user@comicvine.gamespot.com/api/", false},
      {"https://user:pass@comicvine.gamespot.com/api/", false},
      {"https://evil.example@comicvine.gamespot.com/", false},
      {"https://comicvine.gamespot.com@evil.example/", false},
      {"https://comicvine%2Egamespot.com/api/", false},
      {"https://%63omicvine.gamespot.com/api/", false},
      {"https:///comicvine.gamespot.com/api/", false},
      {"https://comicvine.gamespot.com./api/", false},
      {"https://api.comicvine.gamespot.com/", false},
      {"https://gamespot.com/api/", false},
      {"https://23.45.67.89/api/", false},
      {"https://[::1]/api/", false},
      {"https://127.0.0.1/api/", false},
      {"comicvine.gamespot.com/api/", false},
      {"//comicvine.gamespot.com/api/", false},
      {"", false},
      {"https://comicvine.gamespot.com\\@evil.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(carrierAllowed(c.address), c.allowed) << c.address;
}

TEST(CarrierWithKey, KeepsAKeyTheAddressCarriesAndRebuildsTheRest) {
  const std::string key = "abcdefghij0123456789ABCDEFGHIJ0123456789";
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      // A non-empty key already there: the address exactly as it came.
      {"https://comicvine.gamespot.com/api/x/?z=1&api_key=OWN&a=%3a+b",
       "https://comicvine.gamespot.com/api/x/?z=1&api_key=OWN&a=%3a+b"},
      {"https://comicvine.gamespot.com/api/x/?api_key=OWN&api_key=",
       "https://comicvine.gamespot.com/api/x/?api_key=OWN&api_key="},
      // Added, the query sorted by name and form-encoded.
      {"https://comicvine.gamespot.com/api/x/?format=json&filter=name:Batman+Year",
       "https://comicvine.gamespot.com/api/x/"
       "?api_key=abcdefghij0123456789ABCDEFGHIJ0123456789&filter=name%3ABatman+Year&format=json"},
      {"https://comicvine.gamespot.com/api/x/",
       "https://comicvine.gamespot.com/api/x/?api_key=abcdefghij0123456789ABCDEFGHIJ0123456789"},
      // Empty values replaced, a first empty value with a later one too.
      {"https://comicvine.gamespot.com/api/x/?api_key=&b=2",
       "https://comicvine.gamespot.com/api/x/?api_key=abcdefghij0123456789ABCDEFGHIJ0123456789&b=2"},
      {"https://comicvine.gamespot.com/api/x/?api_key=&api_key=other",
       "https://comicvine.gamespot.com/api/x/?api_key=abcdefghij0123456789ABCDEFGHIJ0123456789"},
      // Values of one name keep their order; escapes are decoded and written again.
      {"https://comicvine.gamespot.com/api/x/?b=2&a=y&a=x&c=%2F%26",
       "https://comicvine.gamespot.com/api/x/?a=y&a=x&api_key=abcdefghij0123456789ABCDEFGHIJ0123456789&b=2&c=%2F%26"},
      // The fragment stays after the rebuilt query; a "?" inside it is no query.
      {"https://comicvine.gamespot.com/api/x/?b=1#top",
       "https://comicvine.gamespot.com/api/x/?api_key=abcdefghij0123456789ABCDEFGHIJ0123456789&b=1#top"},
      {"https://comicvine.gamespot.com/api/x/#a?b=1",
       "https://comicvine.gamespot.com/api/x/?api_key=abcdefghij0123456789ABCDEFGHIJ0123456789#a?b=1"},
  };
  for (const auto& c : cases) {
    auto got = carrierWithKey(c.address, key);
    ASSERT_TRUE(got) << c.address << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.address;
  }
}

TEST(CarrierWithKey, Failures) {
  auto noKey = carrierWithKey("https://comicvine.gamespot.com/api/x/?api_key=", "");
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().text(), "this Corvel has no Comic Vine key saved, and the request carried none");
  auto unreadable = carrierWithKey("not an address", "abcdefghij0123456789ABCDEFGHIJ0123456789");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "the request could not be read");
  // The address's own key is enough without one saved here.
  auto own = carrierWithKey("https://comicvine.gamespot.com/api/x/?api_key=OWN", "");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "https://comicvine.gamespot.com/api/x/?api_key=OWN");
}

}  // namespace
}  // namespace node
