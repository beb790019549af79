#pragma once

// Separable Gaussian kernels baked into GLSL: the weights for a diameter in
// taps, folded into pairs that one bilinear fetch each serves. Pure
// functions.

#include <string>
#include <vector>

namespace tavrin::gnuVG {

// n weights that sum to 1; the smallest standard deviation on a 0.01 grid
// whose outermost tap weighs more than 0.02 / n. n is at least 2.
std::vector<float> GetAppropriateSeparableGauss(int diameter);

// The folded pairs: weight W_i and offset O_i in pixels.
struct gauss_pairs {
    std::vector<float> weights;
    std::vector<float> offsets;
};
gauss_pairs fold_gauss_pairs(const std::vector<float> &weights);

std::string GenerateGaussShaderKernelWeightsAndOffsets(int diameter, bool compact, bool assignment_form);
std::string GenerateGaussFunctionCode(int diameter, bool assignment_form);

} // namespace tavrin::gnuVG
