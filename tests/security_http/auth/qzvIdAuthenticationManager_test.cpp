#include "security_http/auth/qzvIdAuthenticationManager.h"

#include <gtest/gtest.h>

namespace qzv {
namespace {

TEST(AuthenticationManager, KeepsTheFullUrlAndACopyOfTheParams) {
    TIdAuthenticationManager LManager;
    TIdBasicAuthentication A;
    A.SetUsername("bob");
    A.SetPassword("secret");
    A.Params().SetValue("Authorization", A.Authentication());
    TIdURI LURL("http://bob:secret@example.com:8080/dir/page.html?q=1");
    LManager.AddAuthentication(A, LURL);
    A.SetPassword("changed");

    ASSERT_EQ(LManager.Authentications().Count(), 1);
    const TIdAuthenticationItem* LItem = LManager.Authentications().Items(0);
    EXPECT_EQ(LItem->URL().GetFullURI(), "http://bob:secret@example.com:8080/dir/page.html?q=1");
    EXPECT_EQ(LItem->Params().Text(), "Username: bob\r\nPassword: secret\r\nAuthorization: Basic Ym9iOnNlY3JldA==\r\n");

    // Never merged: the same URL again is a second item.
    LManager.AddAuthentication(A, LURL);
    EXPECT_EQ(LManager.Authentications().Count(), 2);

    TIdAuthenticationCollection LCopy(nullptr);
    LCopy.Assign(LManager.Authentications());
    ASSERT_EQ(LCopy.Count(), 2);
    EXPECT_EQ(LCopy.Items(1)->URL().Host(), "example.com");
    EXPECT_EQ(LCopy.Items(1)->Params().Text(), LManager.Authentications().Items(1)->Params().Text());
}

}  // namespace
}  // namespace qzv
