#pragma once
// The soft edge of the matted person. Near the matte's edge a pixel of the
// photo mixes the person's colour (hair, mostly) with the wall behind, and
// the matting model's edge is soft and blobby: it runs a little into the
// wall in one place and cuts strands of hair off in another. Two steps make
// the person fit any new background:
//  - refineEdgeBand() re-estimates the alpha in a thin band around the
//    matte's edge from the photo's own colours: each pixel of the band is
//    placed between the person's colour and the wall's colour nearby;
//  - estimateForeground() finds the person's own colour under every partly
//    transparent pixel (blur fusion, a coarse and a fine pass), so that no
//    trace of the old wall goes along onto the new background.
// Pure image work on 8-bit BGR photos and 8-bit mattes (255 = person).
#include "services/detected_face.h"

#include <opencv2/core.hpp>

namespace brisquel {

// Half the width of the edge band, in pixels, for a photo of `size`: about
// 1 % of its diagonal, 3 to 24 pixels.
int edgeBandRadius(cv::Size size);

// The band around the edge of `matte` (8-bit), 255 on: every pixel between
// the matte's solid part (>= 250) and its clear part (<= 5), the solid
// pixels within edgeBandRadius of the edge, and the clear ones within 2.5
// times that (strands of hair stick out beyond a model's soft edge).
cv::Mat edgeBand(const cv::Mat& matte);

// `matte` with the alpha of its edge band re-estimated from `photo`'s
// colours (same size, 8-bit). Where the person's and the wall's colours
// nearby are too alike to tell apart, the matte's own value stays. Only the
// band within `region` (all of the photo when empty) is re-estimated; every
// other pixel keeps the matte's value. Throws std::runtime_error when photo
// and matte do not match.
cv::Mat refineEdgeBand(const cv::Mat& photo, const cv::Mat& matte, cv::Rect region = {});
// The same into `out`, whose buffer is re-used when it fits (the scratch
// planes of both steps are kept per thread as well).
void refineEdgeBand(const cv::Mat& photo, const cv::Mat& matte, cv::Rect region, cv::Mat& out);

// The person's own colour behind each pixel of `region` (all of the photo
// when empty), given the alpha `matte`: 8-bit BGR of the region's size. It
// is the photo's pixel where the matte is 255; where the matte is 0 it is
// the person's colour nearby. Throws std::runtime_error when photo and
// matte do not match.
cv::Mat estimateForeground(const cv::Mat& photo, const cv::Mat& matte, cv::Rect region = {});
// With `visibleOnly`, pixels where the matte is 0 keep the photo's colour
// (a composition does not show them, and they are most of the photo).
void estimateForeground(const cv::Mat& photo, const cv::Mat& matte, cv::Rect region,
                        cv::Mat& out, bool visibleOnly = false);

// Hair above the face is person throughout, however unsure the model was of
// a bun or an up-do it rarely sees. In the rows from `crown` (the top of the
// head as readCrown found it) down to the eye line of `face`, the part of
// `model` (the model's matte, 8-bit) above a quarter that joins the head,
// with what it encloses, becomes 255 in `matte` (same size), all but a thin
// edge (a third of edgeBandRadius), which keeps what the band made of it.
// The wall beside the head and gaps open to it are left as they are.
void fillHairInside(cv::Mat& matte, const cv::Mat& model, const DetectedFace& face, double crown);

}  // namespace brisquel
