/*
 * Checks how SVG text and bytes become drawables and how a tint changes their fills and strokes.
 * Each successful case parses a small inline SVG, gathers the path objects from the resulting tree
 * with collectPaths, and inspects their fill types. The failure case expects null results from
 * unusable input and a tint call that tolerates null.
 */
#include "style/SvgUtils.h"

#include <gtest/gtest.h>

namespace
{
const juce::Colour kTint(0xff7c6aff);

// Walks the tree depth first, a parent before its children and siblings in child order. The stroke
// test relies on this order when it indexes the paths. The pointers belong to the drawable and are
// valid only while it lives.
std::vector<juce::DrawablePath*> collectPaths(juce::Drawable& root)
{
    std::vector<juce::DrawablePath*> paths;
    // Held in a named std::function because the lambda has to call itself.
    std::function<void(juce::Component&)> walk = [&](juce::Component& c) {
        if (auto* path = dynamic_cast<juce::DrawablePath*>(&c))
            paths.push_back(path);
        for (auto* child : c.getChildren())
            walk(*child);
    };
    walk(root);
    return paths;
}

bool isPlainTint(const juce::FillType& fill)
{
    // The colour alone would not be enough: a fill can also be a gradient or image, or carry its
    // own opacity or transform.
    return fill.isColour() && fill.colour == kTint && fill.getOpacity() == 1.0f && fill.transform.isIdentity();
}
} // namespace

TEST(SvgUtils, TintMakesEveryPathFillPlainAtEveryDepth)
{
    // Three cases in one picture: a gradient fill, a circle two groups deep, and a plain black
    // path directly under the root.
    const char* svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24">
  <defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#ff0000"/><stop offset="1" stop-color="#00ff00"/></linearGradient></defs>
  <rect x="0" y="0" width="10" height="10" fill="url(#g)"/>
  <g><g><circle cx="12" cy="12" r="4" fill="#123456"/></g></g>
  <path d="M1 20 L5 20 L5 23 Z" fill="#000000"/>
</svg>)svg";

    auto drawable = SvgUtils::createDrawableFromSvg(svg, kTint);
    ASSERT_NE(drawable, nullptr);

    const auto paths = collectPaths(*drawable);
    ASSERT_EQ(paths.size(), 3u);
    for (auto* path : paths)
        EXPECT_TRUE(isPlainTint(path->getFill()));
}

TEST(SvgUtils, TintRecoloursBlackStrokesButKeepsOtherStrokeColours)
{
    const char* svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24">
  <path d="M2 2 L20 2" fill="#ffffff" stroke="#333333" stroke-width="2"/>
  <path d="M2 8 L20 8" fill="#ffffff" stroke="#000000" stroke-width="2"/>
</svg>)svg";

    // Loaded without a tint, so that tintDrawable alone accounts for the colours checked below.
    auto drawable = SvgUtils::createDrawableFromSvg(svg);
    ASSERT_NE(drawable, nullptr);
    SvgUtils::tintDrawable(drawable.get(), kTint);

    const auto paths = collectPaths(*drawable);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_TRUE(isPlainTint(paths[0]->getFill()));
    // Dark grey is not black, so this stroke keeps its colour although the fill beside it was
    // replaced.
    EXPECT_EQ(paths[0]->getStrokeFill().colour, juce::Colour(0xff333333));
    EXPECT_TRUE(isPlainTint(paths[1]->getFill()));
    EXPECT_EQ(paths[1]->getStrokeFill().colour, kTint);
}

TEST(SvgUtils, BadInputGivesNothingAndIsNeverTinted)
{
    EXPECT_EQ(SvgUtils::createDrawableFromSvg(juce::String()), nullptr);
    EXPECT_EQ(SvgUtils::createDrawableFromSvg("plain words, no markup", kTint), nullptr);

    const char junk[] = "definitely not an image";
    // sizeof counts the terminating zero too, so 24 bytes are passed for 23 characters.
    EXPECT_EQ(SvgUtils::loadSvg(junk, (int) sizeof(junk)), nullptr);
    EXPECT_EQ(SvgUtils::loadSvg(junk, (int) sizeof(junk), kTint), nullptr);

    SvgUtils::tintDrawable(nullptr, kTint); // must not crash
}

TEST(SvgUtils, LoadSvgReadsSvgBytesAndTintsThem)
{
    const juce::String svg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24"><rect width="24" height="24" fill="#000000"/></svg>)svg";
    // The byte count leaves out the terminator, so the loader must respect the size it is given.
    auto drawable = SvgUtils::loadSvg(svg.toRawUTF8(), (int) svg.getNumBytesAsUTF8(), kTint);
    ASSERT_NE(drawable, nullptr);
    const auto paths = collectPaths(*drawable);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(isPlainTint(paths[0]->getFill()));
}
